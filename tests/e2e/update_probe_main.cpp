// A small program that updates itself as the tray does, for the end-to-end update test. Built
// twice with different versions. Every start appends "started <version>" to the file named by
// VARNOCK_PROBE_MARKER. Given the publisher key as its argument it then checks the configured
// source and installs what it finds: exit 0 when the swap script runs, 3 when nothing was found,
// 4 when the install was abandoned.
#include <cstdlib>
#include <fstream>

#include "update/update_apply.h"
#include "update/update_check.h"

int main(int argc, char** argv) {
  if (const char* marker = std::getenv("VARNOCK_PROBE_MARKER")) {
    std::ofstream(marker, std::ios::app) << "started " << PROBE_VERSION << "\n";
  }
  if (argc < 2) return 0;
  varnock::UpdaterContext context = varnock::default_updater_context();
  context.version = PROBE_VERSION;
  context.publisher = argv[1];
  const varnock::UpdateCheckResult found = varnock::check_for_update(context);
  if (!found.has_update()) return 3;
  return varnock::apply_update(found.url, context) ? 0 : 4;
}
