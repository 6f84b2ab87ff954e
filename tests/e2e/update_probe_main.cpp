// A small program that updates itself as the tray does, for the end-to-end update tests (Linux,
// and Windows under Wine). Built twice with different versions. Every start appends
// "started <version>" to the file named by VARNOCK_PROBE_MARKER.
//
//   update-probe PUBLISHER [CONFIG TEMP]   checks the configured source and installs what it
//                                          finds: exit 0 when the swap script runs, 3 when
//                                          nothing was found, 4 when the install was abandoned
//   update-probe --verify PUBLISHER FILE [PUBLISHER FILE]...
//                                          prints "ok" or why the signature check failed, one
//                                          line per pair
//
// VARNOCK_PROBE_LOCALAPPDATA, when set, replaces LOCALAPPDATA inside the probe (Wine sets its
// own whatever the caller says), which places the updater's log.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "platform/update_signature.h"
#include "platform_support.h"
#include "update/update_apply.h"
#include "update/update_check.h"

int main(int argc, char** argv) {
  if (const char* marker = std::getenv("VARNOCK_PROBE_MARKER")) {
    std::ofstream(marker, std::ios::app | std::ios::binary) << "started " << PROBE_VERSION << "\n";
  }
  if (argc < 2) return 0;
  if (std::string(argv[1]) == "--verify") {
    if (argc % 2 != 0) return 2;
    for (int i = 2; i + 1 < argc; i += 2) {
      const auto check = varnock::platform::verify_update_signature(argv[i + 1], argv[i]);
      std::cout << (check.ok ? std::string("ok") : check.failure) << "\n";
    }
    return 0;
  }
  if (const char* local = std::getenv("VARNOCK_PROBE_LOCALAPPDATA")) {
    varnock::test::set_env_variable("LOCALAPPDATA", local);
  }
  varnock::UpdaterContext context = varnock::default_updater_context();
  context.version = PROBE_VERSION;
  context.publisher = argv[1];
  if (argc >= 4) {
    context.config_path = argv[2];
    context.temp_folder = argv[3];
  }
  const varnock::UpdateCheckResult found = varnock::check_for_update(context);
  if (!found.has_update()) return 3;
  return varnock::apply_update(found.url, context) ? 0 : 4;
}
