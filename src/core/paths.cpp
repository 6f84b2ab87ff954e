#include "core/paths.h"

#include "platform/platform.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

// The base folder, or empty when none of the variables (and, off Windows, none of the
// platform's own folders) exist.
std::string base_folder() {
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (auto v = platform::env_value(name); v && !v->empty()) return *v;
  }
  return platform::own_data_folder();
}

std::string varnock_under(const std::string& base) { return join_path(base, "Varnock"); }

std::string log_under(const std::string& base) {
  return join_path(join_path(varnock_under(base), "agent_logs"), "varnock.log");
}

}  // namespace

fs::path utf8_path(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_text(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  // Where '/' is the only separator: what operator/ gives for a relative `b`, without parsing
  // both into components (the folder walks join once per file).
  static const bool kSlashOnly = !platform::is_path_separator('\\');
  if (kSlashOnly && !b.empty() && b.front() != '/') {
    std::string out;
    out.reserve(a.size() + 1 + b.size());
    out.append(a);
    if (out.back() != '/') out += '/';
    out.append(b);
    return out;
  }
  return path_text(utf8_path(a) / utf8_path(b));
}

std::string folder_part(std::string_view path) { return path_text(utf8_path(path).parent_path()); }

std::string final_component(std::string_view path) {
  size_t start = path.size();
  while (start > 0 && !platform::is_path_separator(path[start - 1])) --start;
  return std::string(path.substr(start));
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
  return log_under(base.empty() ? platform::root_folder() : base);
}

std::string updater_log_file() { return log_under(base_folder()); }

}  // namespace varnock
