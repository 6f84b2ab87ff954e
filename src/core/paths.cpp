#include "core/paths.h"

#include <cstdlib>

#include "platform/platform.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

// The base folder, or empty when none of the variables (and, off Windows, none of the
// platform's own folders) exist.
std::string base_folder() {
  if (auto v = env_value("LOCALAPPDATA"); !v.empty()) return v;
  if (auto v = env_value("APPDATA"); !v.empty()) return v;
#ifndef _WIN32
  if (auto v = env_value("XDG_DATA_HOME"); !v.empty()) return v;
  const std::string home = env_value("HOME");
  if (!home.empty()) return join_path(join_path(home, ".local"), "share");
  if (auto v = env_value("XDG_CONFIG_HOME"); !v.empty()) return v;
#endif
  return {};
}

std::string varnock_under(const std::string& base) { return join_path(base, "Varnock"); }

std::string log_under(const std::string& base) {
  return join_path(join_path(varnock_under(base), "agent_logs"), "varnock.log");
}

}  // namespace

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path utf8_path(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
#ifndef _WIN32
  // What operator/ gives for a relative `b`, without parsing both into components (the folder
  // walks join once per file).
  if (!b.empty() && b.front() != '/') {
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    if (out.back() != '/') out += '/';
    out.append(b);
    return out;
  }
#endif
  return path_text(utf8_path(a) / utf8_path(b));
}

std::string folder_part(std::string_view path) { return path_text(utf8_path(path).parent_path()); }

std::string final_component(std::string_view path) {
#ifdef _WIN32
  const auto pos = path.find_last_of("\\/");
#else
  const auto pos = path.find_last_of('/');
#endif
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string config_folder(ConfigReader reader) {
  const std::string base = base_folder();
  if (!base.empty()) return varnock_under(base);
  if (reader == ConfigReader::Tray) {
    const std::string exe = platform::executable_path();
    if (!exe.empty()) return varnock_under(folder_part(exe));
  }
  return "Varnock";
}

std::string config_file(ConfigReader reader) {
  return join_path(config_folder(reader), "config.json");
}

std::string default_log_file() {
  const std::string base = base_folder();
#ifdef _WIN32
  return log_under(base.empty() ? std::string("C:\\") : base);
#else
  return log_under(base.empty() ? std::string("/") : base);
#endif
}

std::string updater_log_file() { return log_under(base_folder()); }

}  // namespace varnock
