// The forward state loader, its lookups, and a save over whatever it loaded (which also moves an
// unusable file aside).
#include <cstdint>
#include <filesystem>

#include "forwarder/diagnostics.h"
#include "forwarder/forward_state.h"
#include "fuzz_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    varnock::set_diag_sink([](varnock::DiagLevel, const std::string&) {});
    return true;
  }();
  (void)quiet;
  namespace fs = std::filesystem;
  const std::string folder = varnock::fuzz::scratch_folder() + "/state";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder);
  const std::string path = folder + "/varnock_forwarded.json";
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  varnock::ForwardState state(path);
  const std::string digest(64, 'a');
  state.status(digest);
  state.is_forwarded(digest);
  state.mark_forwarded_unsaved(digest, "UM1_20240101000000.IDFW", size, size % 2 == 0);
  if (!state.save()) __builtin_trap();  // a scratch folder always takes a save
  varnock::ForwardState reloaded(path);
  if (reloaded.status(digest) != (size % 2 == 0)) __builtin_trap();
  return 0;
}
