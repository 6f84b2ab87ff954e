#include "wine.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/platform.h"

namespace varnock::test {

std::optional<WineSetup> wine_setup() {
  const auto bin = platform::env_value("VARNOCK_WINDOWS_BIN_DIR");
  const auto prefix = platform::env_value("WINEPREFIX");
  if (!bin || !prefix) return std::nullopt;
  const passwd* user = getpwuid(getuid());
  if (user == nullptr) return std::nullopt;
  return WineSetup{*bin, *prefix, *prefix + "/drive_c/users/" + user->pw_name};
}

std::string wine_path(const std::string& unix_path) {
  std::string out = "Z:" + unix_path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace varnock::test
