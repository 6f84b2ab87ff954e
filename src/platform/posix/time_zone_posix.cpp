#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace varnock::platform {

// /etc/localtime links into the zoneinfo folder; the path after "zoneinfo/" is the zone's name.
// Without that link, Debian's /etc/timezone names the zone.
SystemTimeZone system_time_zone() {
  SystemTimeZone zone;
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string text = target.string();
    const auto at = text.find("zoneinfo/");
    if (at != std::string::npos) {
      zone.name = text.substr(at + 9);
      if (zone.name.rfind("posix/", 0) == 0) zone.name.erase(0, 6);
      return zone;
    }
  }
  std::ifstream in("/etc/timezone");
  std::getline(in, zone.name);
  while (!zone.name.empty() && (zone.name.back() == ' ' || zone.name.back() == '\r')) {
    zone.name.pop_back();
  }
  return zone;
}

}  // namespace varnock::platform
