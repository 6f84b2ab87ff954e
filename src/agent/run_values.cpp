/*
 * Builds the RunValues record from the settings: each key goes through a helper that falls back to
 * its table default when absent, then is converted by type. Paths come from the log file's folder
 * or the config folder, and state files fall back to fixed names there.
 */
#include "agent/run_values.h"

#include <algorithm>
#include <exception>

#include "core/paths.h"
#include "core/text.h"

namespace varnock {
namespace {

// Every key is present after load_config; a record built elsewhere falls back to the defaults.
nlohmann::ordered_json setting(const Settings& cfg, const char* key) {
  if (auto it = cfg.find(key); it != cfg.end()) return *it;
  return default_value(setting_row(key));
}

int64_t whole(const Settings& cfg, const char* key) {
  return read_whole_number(setting(cfg, key), key);
}
std::string text(const Settings& cfg, const char* key) { return read_text(setting(cfg, key), key); }
bool boolean(const Settings& cfg, const char* key) { return read_boolean(setting(cfg, key)); }

}  // namespace

// A log file with no folder part, e.g. a bare file name, puts logs in the config folder.
std::string log_dir_of(const std::string& log_file, const std::string& config_folder) {
  const std::string folder = folder_part(log_file);
  return folder.empty() ? config_folder : folder;
}

RunValues compute_run_values(const Settings& cfg, const std::string& config_folder) {
  RunValues r;
  r.config_folder = config_folder;
  r.log_file = text(cfg, "log_file");
  r.log_dir = log_dir_of(r.log_file, config_folder);
  r.thordata_root = text(cfg, "thordata_path");
  r.scan_interval = whole(cfg, "scan_interval");
  r.api_url = text(cfg, "api_url");
  r.api_timeout = whole(cfg, "api_timeout");
  r.api_interval = whole(cfg, "api_interval");
  r.logging_on = boolean(cfg, "enable_logging");
  r.forwarding_on = boolean(cfg, "qmr_forward_enabled");
  // URLs and state paths are trimmed so a value of only spaces counts as empty; api_url is kept as
  // written.
  r.qmr_url = trim_text(text(cfg, "qmr_url"));
  r.forward_interval = whole(cfg, "qmr_forward_interval");
  r.quiescence_seconds = whole(cfg, "qmr_quiescence_seconds");
  r.missing_report_grace_seconds = whole(cfg, "qmr_missing_report_grace_seconds");
  r.upload_timeout = whole(cfg, "qmr_http_timeout");
  r.max_forwards_per_pass = whole(cfg, "qmr_max_forwards_per_pass");
  r.max_event_age_days = whole(cfg, "qmr_max_event_age_days");
  // The default paths use the default log file, not the configured one, so they do not move when
  // the settings move the log.
  const std::string default_log_dir = log_dir_of(default_log_file(), config_folder);
  r.default_primary_state_path = join_path(default_log_dir, kPrimaryStateFileName);
  r.default_mirror_state_path = join_path(default_log_dir, kMirrorStateFileName);
  r.primary_state_path = trim_text(text(cfg, "qmr_state_file"));
  // An empty state-file setting puts the state beside the log, under the fixed name.
  if (r.primary_state_path.empty()) {
    r.primary_state_path = join_path(r.log_dir, kPrimaryStateFileName);
  }
  r.mirror_api_url = trim_text(text(cfg, "mirror_api_url"));
  r.send_agent_state = boolean(cfg, "heartbeat_agent_state");
  r.mirror_qmr_url = trim_text(text(cfg, "mirror_qmr_url"));
  r.mirror_state_path = trim_text(text(cfg, "mirror_qmr_state_file"));
  if (r.mirror_state_path.empty()) {
    r.mirror_state_path = join_path(r.log_dir, kMirrorStateFileName);
  }
  // Acted on only since rotation came: a value nobody checked before must not stop a start that
  // used to work, so an unreadable one keeps every rotated log instead.
  try {
    // A readable value below 1 becomes 1, e.g. 0 or -5 keep one day; a conversion error clears the
    // value instead of propagating as other keys do.
    r.log_retention_days = std::max<int64_t>(whole(cfg, "log_retention_days"), 1);
  } catch (const std::exception&) {
    r.log_retention_days.reset();
  }
  return r;
}

}  // namespace varnock
