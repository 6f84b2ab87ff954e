#pragma once
// For the Linux tests that run the Windows programs under Wine: where scripts/test put the
// Windows build and its Wine prefix, and paths as the Windows programs see them.
#include <optional>
#include <string>

namespace varnock::test {

struct WineSetup {
  std::string bin_dir;    // VARNOCK_WINDOWS_BIN_DIR: the Windows programs
  std::string prefix;     // WINEPREFIX
  std::string user_home;  // the Wine user's folder in the prefix (drive_c/users/<user>)
  // Wine sets LOCALAPPDATA from its prefix, whatever the caller's environment says.
  std::string local_app_data() const { return user_home + "/AppData/Local"; }
};

// Why the Wine tests skip when wine_setup() finds nothing.
inline constexpr const char* kNoWineSetup =
    "VARNOCK_WINDOWS_BIN_DIR and WINEPREFIX are not set (scripts/test sets them)";

// Both variables set: the setup; otherwise nullopt.
std::optional<WineSetup> wine_setup();

// Waits up to 30 s for the prefix's Wine session to end (every Wine process gone), and ends it
// when it does not. A Windows program started while a session runs joins that session's desktop,
// whatever DISPLAY says: a GUI test starts from none, so its programs draw on its own display.
void end_wine_session();

// A Linux path as a Windows program under Wine names it: "Z:" and backslashes.
std::string wine_path(const std::string& unix_path);

}  // namespace varnock::test
