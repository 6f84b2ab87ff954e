/*
 * Carries settings between "config.json" and the settings dialog's fields. load_settings_values
 * lays the stored keys over the dialog's defaults, and initial_fields turns them into field texts
 * and booleans. On Save, validate_and_map first checks the nine numbers through kIntChecks, then
 * addresses, the time zone and URLs that the chosen options require; the first failure refuses the
 * save and names a field. Otherwise save_values maps the fields into the values to write, with
 * warnings the user may override, and save_settings_values replaces the file. The rest builds
 * connection-test status lines, health requests, file-chooser starting points and centred window
 * origins.
 */
#include "settings/settings_values.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "core/json_text.h"
#include "core/message_quotes.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/times.h"
#include "core/zone_data.h"
#include "platform/files.h"
#include "platform/url.h"
#include "settings/config_file.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

// The trimmed text between single quotation marks, escaped the way Python's repr escapes.
std::string quoted_for_message(std::string_view text) {
  // The repr already comes with its quotes. When it starts with a single quote it is used as it
  // stands.
  std::string r = py_repr_text(text);
  if (r.front() == '\'') return r;
  // repr chose double quotes because the text holds a single one; keep single quotes instead.
  std::string out = "'";
  // The outer double quotes are dropped and each single quote is escaped. For example, it's has
  // the repr "it's", which becomes 'it\'s'.
  for (char c : std::string_view(r).substr(1, r.size() - 2)) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string failure_text(const std::error_code& ec, const std::string& path) {
  // The system's description of the error comes first, then the path it concerns.
  return ec.message() + ": " + path;
}

// Halves rounding toward negative infinity, whereas / truncates toward zero: 5 gives 2, -5 gives
// -((5+1)/2) = -3, and -4 gives -2.
int64_t floor_half(int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// Throws std::out_of_range for a key the table lacks, through setting_row.
std::string label_of(std::string_view key) { return std::string(setting_row(key).label); }

// Why the folder of `log_file` cannot be made, judged without making anything: a file in the
// way, or nothing (no drive) to make it in.
std::optional<std::string> log_folder_problem(const std::string& log_file) {
  // No log path, or a bare file name with no folder part, reports no problem.
  if (log_file.empty()) return std::nullopt;
  std::string folder = folder_part(log_file);
  if (folder.empty()) return std::nullopt;
  std::error_code ec;
  for (std::filesystem::path p = utf8_path(folder); !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p, ec)) {
      if (std::filesystem::is_directory(p, ec)) return std::nullopt;
      return folder + "\n(A file is in the way of it.)";
    }
    // A root is its own parent, so the walk stops there. If nothing on the way existed, the drive
    // or share is reported missing.
    if (p == p.parent_path()) break;
  }
  return folder + "\n(Its drive or share is not there.)";
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  // An empty path is never a folder, and an error while checking counts as not a folder.
  return !path.empty() && std::filesystem::is_directory(utf8_path(path), ec);
}

// A zone name as people mistype it: case, "_", "-" and spaces do not count, and a backslash is
// the slash a Windows user is used to.
std::string loose_zone_name(std::string_view name) {
  // Example: "america\new-york" and "America/New_York" both become "america/newyork", so one
  // suggests the other.
  std::string out;
  for (char c : name) {
    if (c == '\\') c = '/';
    if (c != '_' && c != '-' && c != ' ') out += ascii_lower(c);
  }
  return out;
}

std::string unknown_zone_message(const std::string& zone) {
  std::string message =
      label_of("local_timezone") + " " + quoted_as_typed(zone, '\'') + " is not a known time zone.";
  const std::string loose = loose_zone_name(zone);
  // The first embedded zone whose loose form matches the typed name is offered. With no match, two
  // example names are suggested instead.
  for (std::string_view name : embedded_zone_names()) {
    if (loose_zone_name(name) == loose) {
      return message + " Did you mean " + std::string(name) + "?";
    }
  }
  return message + " Use a name such as America/New_York or Europe/Berlin.";
}

}  // namespace

std::string source_id_hint(std::string_view host_name) {
  // save_values recognises this hint by its prefix and stores an empty source_id instead of the
  // hint.
  return std::string(kSourceIdHintPrefix) + " (" + std::string(host_name) + ")";
}

SettingsValues defaults() {
  SettingsValues d = SettingsValues::object();
  for (const SettingRow& row : kSettingsTable) {
    // Rows the dialog does not write are skipped; in the table that is only debug.
    if (row.written_by_dialog) d[std::string(row.key)] = default_value(row);
  }
  return d;
}

SettingsValues load_settings_values(const std::string& config_path) {
  // Starting from the defaults guarantees every key that initial_fields reads with at() exists
  // even if the file lacks it.
  SettingsValues values = defaults();
  SettingsValues stored;
  try {
    stored = read_config_file(config_path);
  } catch (const std::exception&) {
    // A missing or unreadable file, or one read_config_file refuses, opens as the defaults without
    // any message.
    return values;  // what cannot be read opens as the defaults
  }
  // Stored values are taken unconverted and may replace a default of another type. They also bring
  // along keys the dialog does not write, such as debug.
  for (auto it = stored.begin(); it != stored.end(); ++it) values[it.key()] = it.value();
  return values;
}

// Shows any stored value as field text, so a value of the wrong type is still shown and then
// checked on Save. Strings come as they are, null as empty text, booleans as "true" or "false",
// and arrays and objects as one-line JSON.
std::string field_text(const ordered_json& value) {
  switch (value.type()) {
    case ordered_json::value_t::string:
      return value.get<std::string>();
    case ordered_json::value_t::null:
      return "";
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case ordered_json::value_t::array:
    case ordered_json::value_t::object:
      return json_one_line(value);
    default:
      return value.dump();  // integers plainly, other numbers with a fraction ("300.0")
  }
}

std::string strip_heartbeat_suffix(std::string text) {
  // Removes one trailing kHeartbeatSuffix. Text that does not end with it is returned unchanged.
  if (text.size() >= kHeartbeatSuffix.size() &&
      std::string_view(text).substr(text.size() - kHeartbeatSuffix.size()) == kHeartbeatSuffix) {
    text.resize(text.size() - kHeartbeatSuffix.size());
  }
  return text;
}

// Gives the full heartbeat address for what the user typed: empty text stays empty, anything else
// gets the suffix appended through url_with_path.
std::string heartbeat_address(std::string_view typed) {
  std::string base = trim_text(typed);
  // A pasted heartbeat address, with or without a final "/", gives its base.
  for (;;) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string stripped = strip_heartbeat_suffix(base);
    // Stops once a pass strips no suffix. Example: base + suffix + "/" loses the "/" and then the
    // suffix; the next pass changes nothing.
    if (stripped.size() == base.size()) break;
    base = stripped;
  }
  return base.empty() ? std::string() : url_with_path(base, kHeartbeatSuffix);
}

// The same reading as the agent's, so the dialog shows what the agent will do.
bool field_boolean(const ordered_json& value) { return read_boolean(value); }

// Accepts "gitea", "url" and "disabled" in any case and returns them lower-cased. Anything else,
// including empty text or a non-string, falls back to "gitea".
std::string field_choice(const ordered_json& value) {
  const std::string s = ascii_lower(field_text(value));
  if (s == "gitea" || s == "url" || s == "disabled") return s;
  return "gitea";
}

// Each key read here must exist, since at() throws otherwise; load_settings_values supplies them.
// Both address fields are shown without the heartbeat suffix, which save_values puts back through
// heartbeat_address.
SettingsFields initial_fields(const SettingsValues& values) {
  auto text = [&](const char* key) { return field_text(values.at(key)); };
  SettingsFields f;
  f.var_api_url = strip_heartbeat_suffix(text("api_url"));
  f.var_api_interval = text("api_interval");
  f.var_source_id = text("source_id");
  f.var_source_type = text("source_type");
  f.var_local_timezone = text("local_timezone");
  f.var_thordata_path = text("thordata_path");
  f.var_log_file = text("log_file");
  f.var_scan_interval = text("scan_interval");
  f.var_enable_logging = field_boolean(values.at("enable_logging"));
  f.var_log_retention_days = text("log_retention_days");
  f.var_update_source = field_choice(values.at("update_source"));
  f.var_update_url = text("update_url");
  f.var_qmr_enabled = field_boolean(values.at("qmr_forward_enabled"));
  f.var_qmr_url = text("qmr_url");
  f.var_qmr_forward_interval = text("qmr_forward_interval");
  f.var_qmr_quiescence = text("qmr_quiescence_seconds");
  f.var_qmr_grace = text("qmr_missing_report_grace_seconds");
  f.var_qmr_http_timeout = text("qmr_http_timeout");
  f.var_qmr_max_per_pass = text("qmr_max_forwards_per_pass");
  f.var_qmr_max_age_days = text("qmr_max_event_age_days");
  f.var_qmr_state_file = text("qmr_state_file");
  f.var_mirror_api_url = strip_heartbeat_suffix(text("mirror_api_url"));
  f.var_mirror_qmr_url = text("mirror_qmr_url");
  f.var_mirror_qmr_state_file = text("mirror_qmr_state_file");
  f.var_heartbeat_agent_state = field_boolean(values.at("heartbeat_agent_state"));
  return f;
}

// Maps a key to its text field by linear search. Boolean keys and unknown keys throw
// std::out_of_range; kIntChecks and the mirror warning rely on it for their keys.
std::string SettingsFields::*text_field(std::string_view key) {
  static const std::pair<std::string_view, std::string SettingsFields::*> kFields[] = {
      {"api_url", &SettingsFields::var_api_url},
      {"api_interval", &SettingsFields::var_api_interval},
      {"source_id", &SettingsFields::var_source_id},
      {"source_type", &SettingsFields::var_source_type},
      {"local_timezone", &SettingsFields::var_local_timezone},
      {"thordata_path", &SettingsFields::var_thordata_path},
      {"log_file", &SettingsFields::var_log_file},
      {"scan_interval", &SettingsFields::var_scan_interval},
      {"log_retention_days", &SettingsFields::var_log_retention_days},
      {"update_source", &SettingsFields::var_update_source},
      {"update_url", &SettingsFields::var_update_url},
      {"qmr_url", &SettingsFields::var_qmr_url},
      {"qmr_forward_interval", &SettingsFields::var_qmr_forward_interval},
      {"qmr_quiescence_seconds", &SettingsFields::var_qmr_quiescence},
      {"qmr_missing_report_grace_seconds", &SettingsFields::var_qmr_grace},
      {"qmr_http_timeout", &SettingsFields::var_qmr_http_timeout},
      {"qmr_max_forwards_per_pass", &SettingsFields::var_qmr_max_per_pass},
      {"qmr_max_event_age_days", &SettingsFields::var_qmr_max_age_days},
      {"qmr_state_file", &SettingsFields::var_qmr_state_file},
      {"mirror_api_url", &SettingsFields::var_mirror_api_url},
      {"mirror_qmr_url", &SettingsFields::var_mirror_qmr_url},
      {"mirror_qmr_state_file", &SettingsFields::var_mirror_qmr_state_file},
  };
  for (const auto& [k, field] : kFields) {
    if (k == key) return field;
  }
  throw std::out_of_range("no text field for " + std::string(key));
}

// Only these three keys have check boxes; any other key throws std::out_of_range.
bool SettingsFields::*boolean_field(std::string_view key) {
  if (key == "enable_logging") return &SettingsFields::var_enable_logging;
  if (key == "qmr_forward_enabled") return &SettingsFields::var_qmr_enabled;
  if (key == "heartbeat_agent_state") return &SettingsFields::var_heartbeat_agent_state;
  throw std::out_of_range("no boolean field for " + std::string(key));
}

namespace {

std::array<IntCheck, 9> make_int_checks() {
  const std::vector<const SettingRow*> rows = checked_settings();
  // The count is fixed by the array type. Because this runs while kIntChecks is initialised, a
  // table that checks a different count throws before main and so ends the program.
  if (rows.size() != 9) throw std::logic_error("the settings table must check nine numbers");
  std::array<IntCheck, 9> checks{};
  for (size_t i = 0; i < rows.size(); ++i) {
    const SettingRow& row = *rows[i];
    // The key and check name are passed as .data() of views built from string literals in the
    // table, so the pointers stay valid and null-terminated.
    checks[i] = {text_field(row.key), row.check_name.data(), row.bounds.min, row.bounds.max,
                 row.key.data()};
  }
  return checks;
}

}  // namespace

// Built once at start-up in checked_settings' order, so Save refuses the first bad number tab by
// tab.
const std::array<IntCheck, 9> kIntChecks = make_int_checks();

IntCheckResult check_int(std::string_view text, std::string_view name, int64_t min_val,
                         int64_t max_val) {
  // The text is trimmed before parsing. Text that is not an integer gets the "must be an integer"
  // message, for example "Quiescence must be an integer (got: 'abc')."
  const std::string t = trim_text(text);
  const std::optional<WholeNumberText> n = parse_whole_number(t);
  if (!n) {
    return {std::nullopt,
            std::string(name) + " must be an integer (got: " + quoted_for_message(t) + ")."};
  }
  // A parse without a value is an integer beyond the 64-bit range. Like 5000 for Quiescence (1 to
  // 60), it gets the "must be between" message.
  if (n->value && *n->value >= min_val && *n->value <= max_val) return {*n->value, ""};
  return {std::nullopt, std::string(name) + " must be between " + std::to_string(min_val) +
                            " and " + std::to_string(max_val) + " (got " + n->plain() + ")."};
}

// Every checked key must be present in ints, since at() throws otherwise; validate_and_map fills
// all nine before calling this.
SettingsValues save_values(const SettingsFields& f, const CheckedNumbers& ints) {
  // The written order differs from the table's: `qmr_state_file` follows the two limits.
  SettingsValues v = SettingsValues::object();
  v["thordata_path"] = trim_text(f.var_thordata_path);
  v["scan_interval"] = ints.at("scan_interval");

  // The two address fields are empty while their entries show the hint.
  v["api_url"] = heartbeat_address(f.var_api_url);
  // The dialog has no field for the API timeout, so the table's default is always written.
  v["api_timeout"] = default_number("api_timeout");
  v["api_interval"] = ints.at("api_interval");

  const std::string source_id = trim_text(f.var_source_id);
  // Text still starting with the hint prefix means the entry was showing the hint, and an empty
  // source_id is stored.
  v["source_id"] = source_id.starts_with(kSourceIdHintPrefix) ? std::string() : source_id;
  const std::string source_type = trim_text(f.var_source_type);
  // A blank source type is stored as the table's default rather than as empty text.
  v["source_type"] =
      source_type.empty() ? std::string(setting_row("source_type").text_default) : source_type;
  const std::string zone = trim_text(f.var_local_timezone);
  // A blank zone, or the hint itself, stores the table's default zone.
  v["local_timezone"] = (zone.empty() || zone == kTimezoneHint)
                            ? std::string(setting_row("local_timezone").text_default)
                            : zone;

  v["enable_logging"] = f.var_enable_logging;
  v["log_file"] = trim_text(f.var_log_file);
  v["log_retention_days"] = ints.at("log_retention_days");
  // Passed through field_choice again, so an unknown source is saved as "gitea".
  v["update_source"] = field_choice(f.var_update_source);
  v["update_url"] = trim_text(f.var_update_url);

  v["qmr_forward_enabled"] = f.var_qmr_enabled;
  v["qmr_url"] = url_with_path(trim_text(f.var_qmr_url), "");
  v["qmr_forward_interval"] = ints.at("qmr_forward_interval");
  v["qmr_quiescence_seconds"] = ints.at("qmr_quiescence_seconds");
  v["qmr_missing_report_grace_seconds"] = ints.at("qmr_missing_report_grace_seconds");
  v["qmr_http_timeout"] = ints.at("qmr_http_timeout");
  v["qmr_max_forwards_per_pass"] = ints.at("qmr_max_forwards_per_pass");
  v["qmr_max_event_age_days"] = ints.at("qmr_max_event_age_days");
  v["qmr_state_file"] = trim_text(f.var_qmr_state_file);

  v["mirror_api_url"] = heartbeat_address(f.var_mirror_api_url);
  v["mirror_qmr_url"] = url_with_path(trim_text(f.var_mirror_qmr_url), "");
  v["mirror_qmr_state_file"] = trim_text(f.var_mirror_qmr_state_file);
  v["heartbeat_agent_state"] = f.var_heartbeat_agent_state;
  return v;
}

std::optional<std::string> address_error(std::string_view label, std::string_view address) {
  const std::string a = trim_text(address);
  if (a.empty()) return std::nullopt;
  const std::string lower = ascii_lower(a);
  if ((lower.starts_with("http://") || lower.starts_with("https://")) && has_host(a)) {
    return std::nullopt;
  }
  return std::string(label) + " must be an address beginning with http:// or https:// (got: " +
         quoted_as_typed(a, '\'') + ").";
}

bool known_time_zone(std::string_view zone) { return find_zone(std::string(zone)) != nullptr; }

namespace {

// Adds a reason to Save's question: the first reason names the field, and one "Save anyway?"
// follows the last.
void add_warning(SaveValuesResult& result, std::string_view field, const std::string& text) {
  // The first reason also decides which field the dialog points to, and later reasons keep it.
  if (result.warning.empty()) {
    result.field = std::string(field);
    result.warning = text + " Save anyway?";
    return;
  }
  // Cuts the old "Save anyway?" and the spaces and line breaks before it, so only one remains at
  // the end. Example: "A Save anyway?" plus B gives "A\n\nB Save anyway?".
  std::string first = result.warning.substr(0, result.warning.rfind("Save anyway?"));
  while (!first.empty() && (first.back() == ' ' || first.back() == '\n')) first.pop_back();
  result.warning = first + "\n\n" + text + " Save anyway?";
}

// A mirror is a second server: one set to the primary's address gets everything twice.
void warn_of_mirror_equal_to_primary(SaveValuesResult& result, const SettingsFields& fields,
                                     std::string_view mirror_key, std::string_view primary_key,
                                     std::string_view twice) {
  // Reads the mapped values, so this must run after save_values has filled result.values. The
  // comparison uses the saved forms while the message shows the typed text with redact_url
  // applied.
  const SettingsValues& v = *result.values;
  const std::string mirror = v.at(std::string(mirror_key)).get<std::string>();
  if (!same_server_address(mirror, v.at(std::string(primary_key)).get<std::string>())) return;
  const std::string typed = trim_text(fields.*text_field(mirror_key));
  add_warning(result, mirror_key,
              "The " + label_of(mirror_key) + " is the same server as the " +
                  label_of(primary_key) + ":\n" + redact_url(typed) + "\n\n" + std::string(twice) +
                  " A mirror must be a second server; leave it blank when there is none.");
}

}  // namespace

// Refusals return at the first failure with an error, a field and no values. The order is the nine
// numbers, then the Corvane URL, the zone, the QMR URL, the two mirrors and the update URL.
// Warnings do not stop the mapping; the dialog asks about them.
SaveValuesResult validate_and_map(const SettingsFields& fields) {
  auto refuse = [](std::string message, std::string_view key) {
    SaveValuesResult r;
    r.error = std::move(message);
    r.field = std::string(key);
    return r;
  };
  CheckedNumbers ints;
  for (const IntCheck& c : kIntChecks) {
    IntCheckResult r = check_int(fields.*c.field, c.name, c.min_val, c.max_val);
    if (!r.value) return refuse(r.error, c.key);
    ints[c.key] = *r.value;
  }

  // Settings that cannot work, tab by tab.
  if (auto e = address_error(label_of("api_url"), fields.var_api_url)) return refuse(*e, "api_url");
  const std::string zone = trim_text(fields.var_local_timezone);
  // A blank zone and the hint pass here because save_values stores the default zone for them.
  if (!zone.empty() && zone != kTimezoneHint && !known_time_zone(zone)) {
    return refuse(unknown_zone_message(zone), "local_timezone");
  }
  // Checked before the address format, so a blank QMR URL with forwarding on gets the "is needed"
  // message rather than none.
  if (fields.var_qmr_enabled && trim_text(fields.var_qmr_url).empty()) {
    return refuse(label_of("qmr_url") + " is needed when QMR forwarding is enabled.", "qmr_url");
  }
  if (auto e = address_error(label_of("qmr_url"), fields.var_qmr_url)) return refuse(*e, "qmr_url");
  if (auto e = address_error(label_of("mirror_api_url"), fields.var_mirror_api_url)) {
    return refuse(*e, "mirror_api_url");
  }
  if (auto e = address_error(label_of("mirror_qmr_url"), fields.var_mirror_qmr_url)) {
    return refuse(*e, "mirror_qmr_url");
  }
  // The update URL is required and checked only when the source is Custom URL; for gitea or
  // disabled it is saved unchecked.
  if (field_choice(fields.var_update_source) == "url") {
    if (trim_text(fields.var_update_url).empty()) {
      return refuse(label_of("update_url") + " is needed when the update source is Custom URL.",
                    "update_url");
    }
    if (auto e = address_error(label_of("update_url"), fields.var_update_url)) {
      return refuse(*e, "update_url");
    }
  }

  SaveValuesResult result;
  result.values = save_values(fields, ints);
  // A folder that is not there may be on a drive that is not connected yet: the user decides.
  const std::string thordata = trim_text(fields.var_thordata_path);
  // This is the first possible warning, so it sets the field and text directly instead of going
  // through add_warning.
  if (!is_folder(thordata)) {
    result.field = "thordata_path";
    result.warning = thordata.empty()
                         ? "No THORDATA folder is set, so no units will be found.\n\nSave anyway?"
                         : "The THORDATA folder does not exist:\n" + thordata +
                               "\n\nIt may be on a drive that is not connected yet. Save anyway?";
  }
  const std::string log_file = trim_text(fields.var_log_file);
  // The log folder only matters while logging is enabled.
  if (fields.var_enable_logging) {
    if (const auto problem = log_folder_problem(log_file)) {
      add_warning(result, "log_file",
                  "The log folder cannot be created:\n" + *problem +
                      "\n\nNothing will be logged until it can be.");
    }
  }
  // Both mirror comparisons run even when a warning is already set, and their reasons are appended
  // to it.
  warn_of_mirror_equal_to_primary(result, fields, "mirror_api_url", "api_url",
                                  "Every heartbeat would be sent to it twice.");
  warn_of_mirror_equal_to_primary(result, fields, "mirror_qmr_url", "qmr_url",
                                  "Every event would be uploaded to it twice.");
  return result;
}

// With no error, returns a reference to an empty static string that stays valid after the status
// is gone.
const std::string& ConfigSaveStatus::error() const {
  static const std::string kNone;
  return error_ ? *error_ : kNone;
}

ConfigSaveStatus save_settings_values(const std::string& config_path,
                                      const SettingsValues& values) {
  // The values are written as pretty JSON with CRLF line ends. A failure names the error and the
  // path it happened on.
  if (auto failure = platform::replace_file_atomically(config_path, json_pretty_crlf(values))) {
    return ConfigSaveStatus::failure(failure_text(failure->error, failure->path));
  }
  return ConfigSaveStatus::success();
}

// The three parts are the status text, its colour and the full text; only failure_status makes the
// first and last differ.
TestStatus testing_status() { return {"Testing...", "grey", "Testing..."}; }

TestStatus nothing_to_test_status() { return {"Enter a URL first", "orange", "Enter a URL first"}; }

namespace {

// The status line keeps to its width; the whole reason goes to the tooltip.
TestStatus failure_status(std::string_view prefix, std::string_view reason) {
  // Only the status line is cut to kTestReasonChars of the reason; the full text keeps all of it.
  return {std::string(prefix) + utf8_prefix(reason, kTestReasonChars), "red",
          std::string(prefix) + std::string(reason)};
}

}  // namespace

std::optional<std::string> health_url(std::string_view text) {
  const std::string t = trim_text(text);
  if (t.empty()) return std::nullopt;
  // Blank text gives no address to test; anything else gets "/health" through url_with_path.
  return url_with_path(t, "/health");
}

TestStatus test_status(const HttpResult& result) {
  if (const HttpResponse* response = result.response()) {
    const HttpResponse& r = *response;
    // Only 200 is green; any other 2xx is orange with its code, for example "HTTP 204". Other
    // statuses are failures: a 503 without a reason phrase shows "Failed: HTTP 503".
    if (r.status == 200) return {"Connected!", "green", "Connected!"};
    if (r.status >= 200 && r.status <= 299) {
      const std::string text = "HTTP " + std::to_string(r.status);
      return {text, "orange", text};
    }
    // A status line without a reason phrase (HTTP/2) still says what went wrong.
    const std::string reason = r.reason.empty() ? "HTTP " + std::to_string(r.status) : r.reason;
    return failure_status("Failed: ", reason);
  }
  const HttpFailure& failure = *result.failure();
  // Failures to connect or send read "Failed: "; every other failure reads "Error: ".
  if (failure.kind == HttpFailureKind::ConnectOrSend) {
    return failure_status("Failed: ", failure.description);
  }
  return test_error_status(failure.description);
}

TestStatus test_error_status(std::string_view description) {
  return failure_status("Error: ", description);
}

HttpRequest health_request(const std::string& url) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout_seconds = kTestTimeoutSeconds;
  request.follow_redirects = true;
  return request;
}

ChooserStart chooser_start(std::string_view field, std::string_view default_name,
                           std::string_view root_folder) {
  // An empty field opens the chooser at the root folder with the default name. Otherwise it opens
  // at the typed path's folder with its final component as the name.
  if (field.empty()) return {std::string(root_folder), std::string(default_name)};
  return {folder_part(field), final_component(field)};
}

WindowOrigin centred_origin(int64_t w, int64_t h, int64_t sw, int64_t sh) {
  // Example: a window 800 wide on a 1920 screen starts at 560. A 2000-wide window gives
  // floor_half(-80) = -40, and an odd -81 gives -41, not -40.
  return {floor_half(sw - w), floor_half(sh - h)};
}

}  // namespace varnock
