// The configuration loader and the readings that turn its values into run values.
#include <cstdint>
#include <stdexcept>

#include "agent/config.h"
#include "agent/run_values.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The fuzz bytes become config.json in the scratch folder.
  const std::string path = varnock::fuzz::write_input("config.json", data, size);
  varnock::Settings cfg;
  try {
    cfg = varnock::load_config(path);
  } catch (const std::runtime_error&) {
    // A load that throws runtime_error ends the run here as a refused input.
    return 0;
  }
  for (const auto& [key, value] : cfg.items()) {
    try {
      // Each reader is tried on every value; a ConversionError is an expected refusal and is
      // swallowed, while any other exception escapes and is reported as a crash.
      varnock::read_whole_number(value, key);
    } catch (const varnock::ConversionError&) {
    }
    try {
      varnock::read_text(value, key);
    } catch (const varnock::ConversionError&) {
    }
    varnock::read_boolean(value);
  }
  try {
    // The run values are computed over the whole loaded settings, with the scratch folder as the
    // base.
    varnock::compute_run_values(cfg, varnock::fuzz::scratch_folder());
  } catch (const varnock::ConversionError&) {
  }
  return 0;
}
