#pragma once
// The value layer of the settings dialog, free of any GUI toolkit so that both windows (Qt and
// native Win32) share it: the defaults, loading "config.json" into field values,
// the nine integer checks with their messages, the 26-key map that Save writes, and the exact,
// atomically replaced file. Keys, defaults, labels and bounds come from the settings table
// (settings/settings_table.h). Pure functions apart from the file access; any thread.
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.h"
#include "platform/http.h"
#include "settings/settings_table.h"

namespace varnock {

using SettingsValues = nlohmann::ordered_json;

// The Corvane heartbeat path; the dialog shows the two Corvane addresses without it.
inline constexpr std::string_view kHeartbeatSuffix = "/api/series4/heartbeat";
// Texts shown in grey in an empty entry. While one shows, its field stays empty; the two address
// hints are never compared with a field's text. A Source ID beginning with the prefix and a time
// zone equal to its hint still count as empty on Save.
inline constexpr std::string_view kApiUrlHint = "Base address, e.g. http://192.168.1.50:8000";
inline constexpr std::string_view kQmrUrlHint = "Base address, e.g. http://192.168.1.50:8200";
inline constexpr std::string_view kTimezoneHint = "e.g. America/New_York, America/Chicago";
inline constexpr std::string_view kSourceIdHintPrefix = "Defaults to hostname";
// "Defaults to hostname (<host>)".
std::string source_id_hint(std::string_view host_name);

// The 26 keys the dialog writes (the settings table's rows written by the dialog), in table order
// with their defaults; `log_file` is computed from the environment at each call.
SettingsValues defaults();

// DEFAULTS() overlaid with the file's top-level members (unknown keys appended). Never fails: a
// missing or unreadable file, a byte-order mark, bytes that are not UTF-8, text that is not JSON,
// a top level that is not an object, or nesting deeper than the agent accepts all give the
// defaults.
SettingsValues load_settings_values(const std::string& config_path);

// The 24 edited settings as the dialog holds them. Numbers stay text until Save.
struct SettingsFields {
  std::string var_api_url;
  std::string var_api_interval;
  std::string var_source_id;
  std::string var_source_type;
  std::string var_local_timezone;
  std::string var_thordata_path;
  std::string var_log_file;
  std::string var_scan_interval;
  bool var_enable_logging = true;
  // Not shown; kept as loaded.
  bool var_heartbeat_agent_state = true;
  std::string var_log_retention_days;
  std::string var_update_source;  // "gitea", "url" or "disabled"
  std::string var_update_url;
  bool var_qmr_enabled = false;
  std::string var_qmr_url;
  std::string var_qmr_forward_interval;
  std::string var_qmr_quiescence;
  std::string var_qmr_grace;
  std::string var_qmr_http_timeout;
  std::string var_qmr_max_per_pass;
  std::string var_qmr_max_age_days;
  std::string var_qmr_state_file;
  std::string var_mirror_api_url;
  std::string var_mirror_qmr_url;
  std::string var_mirror_qmr_state_file;
};

// The rules that turn one stored value into a field's initial state.
// Text: strings as they are, integers in decimal, other numbers with their fraction ("300.0"),
// null as "", booleans as "true"/"false", arrays and objects as one-line JSON.
std::string field_text(const nlohmann::ordered_json& value);
// Removes one trailing HEARTBEAT_SUFFIX (exact match) from `text`.
std::string strip_heartbeat_suffix(std::string text);
// The heartbeat address Save stores for a Corvane address as typed: trimmed, without trailing
// "/" and without the heartbeat path when the user pasted the full address, then the heartbeat
// path once. Empty stays empty.
std::string heartbeat_address(std::string_view typed);
// JSON booleans; strings "true", "1", "yes" in any case (untrimmed); the integer 1.
bool field_boolean(const nlohmann::ordered_json& value);
// Lower-cased text when it is "gitea", "url" or "disabled", else "gitea".
std::string field_choice(const nlohmann::ordered_json& value);
// Every field from the loaded values (which hold all 26 keys).
SettingsFields initial_fields(const SettingsValues& values);
// The field that holds setting `key`; std::out_of_range when the dialog has no such field
// (`api_timeout`, `debug`, a boolean key for text_field, a text key for boolean_field).
std::string SettingsFields::*text_field(std::string_view key);
bool SettingsFields::*boolean_field(std::string_view key);

// One of the nine integer checks run on Save, in this order (the settings table's checked rows:
// tab by tab, and in table order within a tab).
struct IntCheck {
  std::string SettingsFields::*field;
  const char* name;  // as messages show it
  int64_t min_val;
  int64_t max_val;
  const char* key;  // the setting it fills
};
extern const std::array<IntCheck, 9> kIntChecks;

// Either the number or the exact "Validation Error" message.
struct IntCheckResult {
  std::optional<int64_t> value;
  std::string error;
};
// Trims `text`; an optional sign and one or more ASCII digits make a number (any length: one
// beyond the machine range is a range error). Otherwise the "must be an integer" message.
IntCheckResult check_int(std::string_view text, std::string_view name, int64_t min_val,
                         int64_t max_val);

// The nine checked integers by setting key.
using CheckedNumbers = std::map<std::string, int64_t, std::less<>>;

// The 26 keys in the written order, from the fields and the nine checked integers. Throws
// std::out_of_range when `ints` lacks one of them.
SettingsValues save_values(const SettingsFields& fields, const CheckedNumbers& ints);

// What Save makes of the fields. A refusal leaves `values` empty and says why in `error`; a
// warning (`warning` set, `values` set) is a setting that may still work, which the user
// confirms before it is written. `field` is the configuration key of the field at fault in
// either case, so that a view can show its tab and put the focus there.
struct SaveValuesResult {
  std::optional<SettingsValues> values;
  std::string error;
  std::string warning;
  std::string field;
  bool refused() const { return !values.has_value(); }
};
// Runs the nine integer checks in order, then the checks of addresses (http:// or https:// and a
// server name), of forwarding without a QMR URL, of the time zone and of the custom update
// source, and stops at the first refusal. Without one, `values` holds the map of save_values,
// with a warning when the THORDATA folder is not an existing folder, when the log folder cannot
// be made, or when a mirror address is the primary's own server (same_server_address).
SaveValuesResult validate_and_map(const SettingsFields& fields);

// The refusal message of an address that is not empty, or nullopt when it begins with http://
// or https:// and names a server. `label` is the field's label.
std::optional<std::string> address_error(std::string_view label, std::string_view address);
// True when the time-zone data knows `zone` (an IANA name).
bool known_time_zone(std::string_view zone);

// Writes `values` as the whole file in the dialog's form (two-space members, CR LF, ASCII only,
// no final line break), creating a missing folder. The new content goes to a temporary file
// beside the target that then replaces it, so a failure never leaves a half-written file.
// On failure the status carries its description (the system's words and the path).
class ConfigSaveStatus {
 public:
  static ConfigSaveStatus success() { return ConfigSaveStatus(std::nullopt); }
  static ConfigSaveStatus failure(std::string description) {
    return ConfigSaveStatus(std::move(description));
  }
  bool saved() const { return !error_.has_value(); }
  // The failure's description; empty after a successful save.
  const std::string& error() const;

 private:
  explicit ConfigSaveStatus(std::optional<std::string> error) : error_(std::move(error)) {}
  std::optional<std::string> error_;
};
ConfigSaveStatus save_settings_values(const std::string& config_path, const SettingsValues& values);

// What a Test button shows: the status text and its colour name ("grey", "orange", "green",
// "red").
struct TestStatus {
  std::string text;
  std::string colour;
  std::string full_text;  // `text` with the whole reason, for a tooltip
};
inline constexpr double kTestTimeoutSeconds = 5.0;
// A failure's reason is cut to this many characters in the status text.
inline constexpr size_t kTestReasonChars = 30;
TestStatus testing_status();  // "Testing..." in grey
// The address a Test probes: the trimmed text without trailing "/" followed by "/health"; nullopt
// when the trimmed text is empty (the status is then "Enter a URL first"). The entry's field is
// empty while it shows its hint.
std::optional<std::string> health_url(std::string_view text);
TestStatus nothing_to_test_status();
// 200: "Connected!"; another 2xx: "HTTP <code>"; an error status or a failure to connect or
// send: "Failed: <reason>"; any other failure: "Error: <description>" (reasons cut to 30
// characters).
TestStatus test_status(const HttpResult& result);
// "Error: <description>" for a failure outside the request itself (an exception).
TestStatus test_error_status(std::string_view description);
// The request a Test sends: plain GET, 5 s, redirects followed.
HttpRequest health_request(const std::string& url);

// Where a file chooser starts for a field: the field's folder part and file name, or the root
// folder and `default_name` when the field is empty. An empty `folder` means the chooser's own
// default folder.
struct ChooserStart {
  std::string folder;
  std::string file;
};
ChooserStart chooser_start(std::string_view field, std::string_view default_name,
                           std::string_view root_folder);

// Top-left corner that centres a w x h window on a sw x sh screen (floor division, so a window
// larger than the screen gets negative coordinates).
struct WindowOrigin {
  int64_t x;
  int64_t y;
};
WindowOrigin centred_origin(int64_t w, int64_t h, int64_t sw, int64_t sh);

}  // namespace varnock
