#pragma once
// The run values of one agent loop run, read once from the settings at start-up.
#include <cstdint>
#include <string>

#include "agent/config.h"

namespace varnock {

struct RunValues {
  std::string log_file;
  std::string log_dir;
  std::string thordata_root;
  int64_t scan_interval = 60;
  std::string api_url;  // not trimmed
  int64_t api_timeout = 5;
  int64_t api_interval = 300;
  bool logging_on = true;
  bool forwarding_on = false;
  std::string qmr_url;  // trimmed
  int64_t forward_interval = 60;
  int64_t quiescence_seconds = 5;
  int64_t missing_report_grace_seconds = 60;
  int64_t upload_timeout = 60;
  int64_t max_forwards_per_pass = 500;
  int64_t max_event_age_days = 365;
  std::string primary_state_path;
  std::string mirror_api_url;
  std::string mirror_qmr_url;
  std::string mirror_state_path;
};

// The folder part of `log_file`, or `config_folder` when it has none.
std::string log_dir_of(const std::string& log_file, const std::string& config_folder);

// Computes the run values in table order. Throws ConversionError for a value its reading cannot
// convert.
RunValues compute_run_values(const Settings& cfg, const std::string& config_folder);

// `s` without surrounding white space: ASCII white space and the Unicode spaces.
std::string trim(const std::string& s);

}  // namespace varnock
