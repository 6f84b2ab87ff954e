#include "agent/run_values.h"

#include <string_view>

#include "core/paths.h"

namespace varnock {
namespace {

// White space in UTF-8: ASCII, the information separators and the Unicode spaces (an address
// pasted from a web page often ends in a no-break space).
// clang-format off
constexpr std::string_view kWhiteSpace[] = {
    " ", "\t", "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\x1f",
    "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
    "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
// clang-format on

// The length of the white-space character that `s` starts (or, with `at_end`, ends) with; 0 when
// none. UTF-8 synchronises on its own, so a match at the end is a whole character.
size_t white_space_at(std::string_view s, bool at_end) {
  for (std::string_view w : kWhiteSpace) {
    if (s.size() >= w.size() && s.substr(at_end ? s.size() - w.size() : 0, w.size()) == w) {
      return w.size();
    }
  }
  return 0;
}

// Every key is present after load_config; a record built elsewhere falls back to the defaults.
nlohmann::ordered_json setting(const Settings& cfg, const char* key) {
  if (auto it = cfg.find(key); it != cfg.end()) return *it;
  return default_settings().at(key);
}

int64_t whole(const Settings& cfg, const char* key) {
  return read_whole_number(setting(cfg, key), key);
}
std::string text(const Settings& cfg, const char* key) { return read_text(setting(cfg, key), key); }
bool boolean(const Settings& cfg, const char* key) { return read_boolean(setting(cfg, key)); }

}  // namespace

std::string trim(const std::string& s) {
  std::string_view v = s;
  while (const size_t n = white_space_at(v, false)) v.remove_prefix(n);
  while (const size_t n = white_space_at(v, true)) v.remove_suffix(n);
  return std::string(v);
}

std::string log_dir_of(const std::string& log_file, const std::string& config_folder) {
  const std::string folder = folder_part(log_file);
  return folder.empty() ? config_folder : folder;
}

RunValues compute_run_values(const Settings& cfg, const std::string& config_folder) {
  RunValues r;
  r.log_file = text(cfg, "log_file");
  r.log_dir = log_dir_of(r.log_file, config_folder);
  r.thordata_root = text(cfg, "thordata_path");
  r.scan_interval = whole(cfg, "scan_interval");
  r.api_url = text(cfg, "api_url");
  r.api_timeout = whole(cfg, "api_timeout");
  r.api_interval = whole(cfg, "api_interval");
  r.logging_on = boolean(cfg, "enable_logging");
  r.forwarding_on = boolean(cfg, "qmr_forward_enabled");
  r.qmr_url = trim(text(cfg, "qmr_url"));
  r.forward_interval = whole(cfg, "qmr_forward_interval");
  r.quiescence_seconds = whole(cfg, "qmr_quiescence_seconds");
  r.missing_report_grace_seconds = whole(cfg, "qmr_missing_report_grace_seconds");
  r.upload_timeout = whole(cfg, "qmr_http_timeout");
  r.max_forwards_per_pass = whole(cfg, "qmr_max_forwards_per_pass");
  r.max_event_age_days = whole(cfg, "qmr_max_event_age_days");
  r.primary_state_path = trim(text(cfg, "qmr_state_file"));
  if (r.primary_state_path.empty()) {
    r.primary_state_path = join_path(r.log_dir, "varnock_forwarded.json");
  }
  r.mirror_api_url = trim(text(cfg, "mirror_api_url"));
  r.mirror_qmr_url = trim(text(cfg, "mirror_qmr_url"));
  r.mirror_state_path = trim(text(cfg, "mirror_qmr_state_file"));
  if (r.mirror_state_path.empty()) {
    r.mirror_state_path = join_path(r.log_dir, "varnock_forwarded_mirror.json");
  }
  return r;
}

}  // namespace varnock
