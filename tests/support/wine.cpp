/*
 * Finds the Wine test setup from two environment variables and the current Unix user, ends a
 * prefix's Wine session through wineserver, and turns Unix paths into the drive-Z form that
 * Windows programs see.
 */
#include "wine.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/platform.h"
#include "process.h"

namespace varnock::test {

std::optional<WineSetup> wine_setup() {
  const auto bin = platform::env_value("VARNOCK_WINDOWS_BIN_DIR");
  const auto prefix = platform::env_value("WINEPREFIX");
  if (!bin || !prefix) return std::nullopt;
  const passwd* user = getpwuid(getuid());
  if (user == nullptr) return std::nullopt;
  return WineSetup{*bin, *prefix, *prefix + "/drive_c/users/" + user->pw_name};
}

namespace {

// Runs wineserver with one option and reports whether it exited successfully within 30 s.
bool run_wineserver(const std::string& option) {
  ProcessOptions o;
  o.args = {option};
  Process server("/usr/bin/wineserver", o);
  const auto status = server.wait(std::chrono::seconds(30));
  return status && status->success();
}

}  // namespace

void end_wine_session() {
  // The -w run waits for the session to end; only when it fails or times out does -k force the
  // end.
  if (!run_wineserver("-w")) run_wineserver("-k");
}

std::string wine_path(const std::string& unix_path) {
  // For example, "/tmp/run/a.txt" becomes "Z:\tmp\run\a.txt".
  std::string out = "Z:" + unix_path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace varnock::test
