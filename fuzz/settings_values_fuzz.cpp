// The settings dialog's loader, the field rules and the checks run on Save.
#include <cstdint>

#include "fuzz_files.h"
#include "settings/settings_values.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Writes the bytes to a file, so the loader reads them by path.
  const std::string path = varnock::fuzz::write_input("settings.json", data, size);
  const varnock::SettingsValues values = varnock::load_settings_values(path);
  const varnock::SettingsFields fields = varnock::initial_fields(values);
  varnock::validate_and_map(fields);
  // The same bytes also go straight to the single-field helpers, each with fixed arguments: a
  // range of 1 to 86400, a log file name and a start folder.
  const std::string text(reinterpret_cast<const char*>(data), size);
  varnock::check_int(text, "Scan interval", 1, 86400);
  varnock::trim_text(text);
  varnock::health_url(text);
  varnock::chooser_start(text, "varnock.log", "/");
  return 0;
}
