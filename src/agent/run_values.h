#pragma once
// The run values of one agent loop run, read once from the settings at start-up.
#include <cstdint>
#include <optional>
#include <string>

#include "agent/config.h"

namespace varnock {

inline constexpr const char* kPrimaryStateFileName = "varnock_forwarded.json";
inline constexpr const char* kMirrorStateFileName = "varnock_forwarded_mirror.json";

struct RunValues {
  std::string config_folder;
  std::string log_file;
  std::string log_dir;
  std::string thordata_root;
  int64_t scan_interval = default_number("scan_interval");
  std::string api_url;  // not trimmed
  int64_t api_timeout = default_number("api_timeout");
  int64_t api_interval = default_number("api_interval");
  bool logging_on = setting_row("enable_logging").boolean_default;
  bool forwarding_on = setting_row("qmr_forward_enabled").boolean_default;
  std::string qmr_url;  // trimmed
  int64_t forward_interval = default_number("qmr_forward_interval");
  int64_t quiescence_seconds = default_number("qmr_quiescence_seconds");
  int64_t missing_report_grace_seconds = default_number("qmr_missing_report_grace_seconds");
  int64_t upload_timeout = default_number("qmr_http_timeout");
  int64_t max_forwards_per_pass = default_number("qmr_max_forwards_per_pass");
  int64_t max_event_age_days = default_number("qmr_max_event_age_days");
  std::string primary_state_path;
  std::string mirror_api_url;
  // Whether heartbeats carry the "agent" member.
  bool send_agent_state = setting_row("heartbeat_agent_state").boolean_default;
  std::string mirror_qmr_url;
  std::string mirror_state_path;
  // Where the two states lie with every setting at its default: a state found there (seeded
  // before the settings moved the log, say) is taken along when nothing else is known.
  std::string default_primary_state_path;
  std::string default_mirror_state_path;
  // Days rotated logs are kept (at least 1); nullopt when the setting is no whole number, and then
  // every rotated log is kept.
  std::optional<int64_t> log_retention_days = default_number("log_retention_days");
};

// The folder part of `log_file`, or `config_folder` when it has none.
std::string log_dir_of(const std::string& log_file, const std::string& config_folder);

// Computes the run values in table order. Throws ConversionError for a value its reading cannot
// convert.
RunValues compute_run_values(const Settings& cfg, const std::string& config_folder);

}  // namespace varnock
