#pragma once
// The settings table: one row per key of "config.json" with its type, default, the dialog tab and
// label that show it, and the range the dialog checks. The agent's loader and run values, the
// forwarder's defaults and the settings dialog (its defaults, integer checks, spin-box ranges and
// save mapping) all read this table, so a default or a bound is written once. Also the three
// readings that turn a stored value into a run value. No GUI; pure apart from `log_file`'s default,
// which comes from the environment; any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varnock {

// A configuration as JSON: every key of the table and any other key the file held.
using Settings = nlohmann::ordered_json;

enum class SettingType { Text, WholeNumber, Boolean };

// The settings dialog's tabs, in the order the dialog shows them; None: the dialog does not show
// the key.
enum class DialogTab { None, Connection, Paths, Scanning, Logging, Forwarding, Mirror, Updates };

// Range of a whole number the dialog accepts, both ends included; also its spin box's range.
struct SettingBounds {
  int64_t min = 0;
  int64_t max = 0;
  constexpr bool checked() const { return min != 0 || max != 0; }
};

struct SettingRow {
  std::string_view key;
  SettingType type = SettingType::Text;
  std::string_view text_default;  // Text rows
  int64_t number_default = 0;     // WholeNumber rows
  bool boolean_default = false;   // Boolean rows
  // The default is the agent log's default path, computed from the environment when asked for.
  bool default_is_log_path = false;
  DialogTab tab = DialogTab::None;
  std::string_view label;       // the dialog's label of the row
  std::string_view check_name;  // the name "Validation Error" messages give a checked number
  SettingBounds bounds;         // checked whole numbers only
  bool written_by_dialog = true;
};

namespace detail {

constexpr SettingRow text_row(std::string_view key, std::string_view fallback, DialogTab tab,
                              std::string_view label) {
  SettingRow row;
  row.key = key;
  row.text_default = fallback;
  row.tab = tab;
  row.label = label;
  return row;
}

constexpr SettingRow number_row(std::string_view key, int64_t fallback, DialogTab tab = {},
                                std::string_view label = {}, std::string_view check_name = {},
                                SettingBounds bounds = {}) {
  SettingRow row;
  row.key = key;
  row.type = SettingType::WholeNumber;
  row.number_default = fallback;
  row.tab = tab;
  row.label = label;
  row.check_name = check_name;
  row.bounds = bounds;
  return row;
}

constexpr SettingRow boolean_row(std::string_view key, bool fallback, DialogTab tab = {},
                                 std::string_view label = {}) {
  SettingRow row;
  row.key = key;
  row.type = SettingType::Boolean;
  row.boolean_default = fallback;
  row.tab = tab;
  row.label = label;
  return row;
}

constexpr SettingRow log_path_row(std::string_view key, DialogTab tab, std::string_view label) {
  SettingRow row = text_row(key, {}, tab, label);
  row.default_is_log_path = true;
  return row;
}

constexpr SettingRow not_written(SettingRow row) {
  row.written_by_dialog = false;
  return row;
}

}  // namespace detail

// The 27 keys in the order of the file the dialog writes and of load_config's result.
// clang-format off
inline constexpr std::array<SettingRow, 27> kSettingsTable = [] {
  using namespace detail;
  using enum DialogTab;
  return std::array<SettingRow, 27>{{
      text_row("thordata_path", "C:\\THORDATA", Paths, "THORDATA Path"),
      number_row("scan_interval", 60, Scanning, "Scan Interval (sec)", "Scan Interval",
                 {10, 3600}),
      text_row("api_url", "", Connection, "Corvane URL"),
      // Not offered by the dialog, which always writes the default.
      number_row("api_timeout", 5),
      number_row("api_interval", 300, Connection, "API Interval (sec)", "API Interval",
                 {30, 3600}),
      text_row("source_id", "", Connection, "Source ID"),
      text_row("source_type", "varnock_agent", Connection, "Source Type"),
      text_row("local_timezone", "America/New_York", Connection, "Local Timezone"),
      boolean_row("enable_logging", true, Logging, "Enable Logging"),
      log_path_row("log_file", Paths, "Log File"),
      number_row("log_retention_days", 30, Logging, "Log Retention (days)",
                 "Log Retention Days", {1, 365}),
      text_row("update_source", "gitea", Updates, "Auto-Update Source"),
      text_row("update_url", "", Updates, "Update Server URL"),
      // Stored only: the dialog neither shows nor writes it.
      not_written(boolean_row("debug", false)),
      boolean_row("qmr_forward_enabled", false, Forwarding, "Enable QMR Forwarding"),
      text_row("qmr_url", "", Forwarding, "QMR URL"),
      number_row("qmr_forward_interval", 60, Forwarding, "Forward Interval (sec)",
                 "Forward Interval", {30, 3600}),
      number_row("qmr_quiescence_seconds", 5, Forwarding, "Quiescence (sec)", "Quiescence",
                 {1, 60}),
      number_row("qmr_missing_report_grace_seconds", 60, Forwarding,
                 "Missing-Report Grace (sec)", "Missing-Report Grace", {0, 3600}),
      number_row("qmr_http_timeout", 60, Forwarding, "HTTP Timeout (sec)", "HTTP Timeout",
                 {5, 300}),
      text_row("qmr_state_file", "", Forwarding, "State File"),
      number_row("qmr_max_forwards_per_pass", 500, Forwarding, "Max Forwards Per Pass",
                 "Max Forwards Per Pass", {1, 5000}),
      number_row("qmr_max_event_age_days", 365, Forwarding, "Max Event Age (days)",
                 "Max Event Age (days)", {1, 3650}),
      text_row("mirror_api_url", "", Mirror, "Mirror Corvane URL"),
      text_row("mirror_qmr_url", "", Mirror, "Mirror QMR URL"),
      text_row("mirror_qmr_state_file", "", Mirror, "Mirror State File"),
      // Not shown by the dialog, which keeps its value on Save: false leaves the heartbeat's
      // "agent" member out, for a backend that refuses members it does not know.
      boolean_row("heartbeat_agent_state", true),
  }};
}();
// clang-format on

// The row of `key`. A key the table lacks is a programming error: in a constant expression it
// does not compile, at run time it throws std::out_of_range.
constexpr const SettingRow& setting_row(std::string_view key) {
  for (const SettingRow& row : kSettingsTable) {
    if (row.key == key) return row;
  }
  throw std::out_of_range("no setting named " + std::string(key));
}

// The default of a whole-number key, usable in constant expressions.
constexpr int64_t default_number(std::string_view key) { return setting_row(key).number_default; }

// The row's default as JSON (`log_file`'s from the environment now).
nlohmann::ordered_json default_value(const SettingRow& row);

// The 27 keys in table order with their defaults.
Settings default_settings();

// The whole numbers the dialog checks on Save, in the order it checks them: tab by tab, and
// within a tab in table order.
std::vector<const SettingRow*> checked_settings();

// Raised by the readings when a stored value cannot be converted.
struct ConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Whole number: integers as they are, fractions cut toward zero, true/false as 1/0, strings
// holding an optionally signed decimal integer (white space around allowed). Anything else,
// and any value outside the 64-bit range, throws ConversionError.
int64_t read_whole_number(const nlohmann::ordered_json& value, const std::string& key);
// Boolean: true/false; strings "true", "1", "yes" in any case (untrimmed); the integer 1.
bool read_boolean(const nlohmann::ordered_json& value);
// Text: a JSON string; anything else throws ConversionError.
std::string read_text(const nlohmann::ordered_json& value, const std::string& key);

// Containers in "config.json" may nest this many levels deep, the top-level object counted.
// Copying and printing a value recurse once per level; deeper files are refused before either.
inline constexpr size_t kMaxConfigDepth = 512;

}  // namespace varnock
