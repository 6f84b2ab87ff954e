/*
 * Converts between the agent's JSON configuration file and the settings dialog's text fields.
 * _load_config lays the file's top-level keys over DEFAULTS, and initial_fields turns each value
 * into the text or flag an entry shows. validate_and_map runs the nine INT_CHECKS in table order,
 * stops at the first failure, and then has save_values build a fresh object from the fields, which
 * _save_config serialises and hands to platform::replace_file_atomically. The remaining helpers
 * build the health-check request and map its outcome to a status text and colour, and compute
 * start points for file choosers and for centring a window.
 */
#include "settings_dialog/settings_values.h"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "agent/config.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "platform/files.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// White space as the trimming of the original values counts it, beyond ASCII too.
constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,
                                    0x1D,   0x1E,   0x1F,   0x20,   0x85,   0xA0,
                                    0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Code points 0x2000 to 0x200A are tested as a range and the rest are looked up in the table, so
// 0x2003 counts as white space and 0x200B does not.
bool is_white_space(char32_t cp) {
  return (cp >= 0x2000 && cp <= 0x200A) ||
         std::find(std::begin(kWhiteSpace), std::end(kWhiteSpace), cp) != std::end(kWhiteSpace);
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Only ASCII capitals change; bytes of multi-byte UTF-8 sequences lie outside 'A'..'Z' and are
// left as they are.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// substr clamps to the text's length, so a prefix longer than the text compares against a shorter
// piece and gives false.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The trimmed text between single quotation marks, escaped the way Python's repr escapes.
std::string quoted_for_message(std::string_view text) {
  std::string r = py_repr_text(text);
  if (r.front() == '\'') return r;
  // repr chose double quotes because the text holds a single one; keep single quotes instead.
  std::string out = "'";
  // Drops repr's enclosing double quotes and escapes each single quote, so a repr of "it's"
  // becomes 'it\'s'.
  for (char c : std::string_view(r).substr(1, r.size() - 2)) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::string failure_text(const std::error_code& ec, const std::string& path) {
  return ec.message() + ": " + path;
}

// Halves with rounding toward negative infinity, unlike '/', which truncates: -3 gives -2 where -3
// / 2 gives -1, and 5 gives 2.
int64_t floor_half(int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

std::string source_id_hint(std::string_view host_name) {
  return std::string(SOURCE_ID_HINT_PREFIX) + " (" + std::string(host_name) + ")";
}

SettingsValues DEFAULTS() {
  // The agent's key table without `debug`, which the dialog neither shows nor writes.
  SettingsValues d = default_settings();
  d.erase("debug");
  return d;
}

// Each failure (a read error, a byte-order mark, invalid UTF-8, a non-object, or nesting deeper
// than MAX_CONFIG_DEPTH) returns the plain defaults and never a partial merge. The file is read in
// 65536-byte chunks.
SettingsValues _load_config(const std::string& config_path) {
  SettingsValues values = DEFAULTS();
  std::string bytes;
  const std::error_code ec = platform::read_file_chunks(
      config_path, 1 << 16, [&](const char* data, size_t n) { bytes.append(data, n); });
  if (ec) return values;
  // The JSON library would skip a byte-order mark; the file counts as unreadable with one.
  if (starts_with(bytes, "\xEF\xBB\xBF") || !is_valid_utf8(bytes)) return values;
  // With exceptions off, a parse error yields a discarded value instead of throwing.
  const ordered_json parsed = ordered_json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return values;  // also what a parse error gives (discarded)
  if (json_nests_deeper_than(parsed, MAX_CONFIG_DEPTH)) return values;
  // Keys missing from the defaults are added too; save_values builds its object from the fields
  // alone, so such keys do not reach it.
  for (auto it = parsed.begin(); it != parsed.end(); ++it) values[it.key()] = it.value();
  return values;
}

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
  if (text.size() >= HEARTBEAT_SUFFIX.size() &&
      std::string_view(text).substr(text.size() - HEARTBEAT_SUFFIX.size()) == HEARTBEAT_SUFFIX) {
    text.resize(text.size() - HEARTBEAT_SUFFIX.size());
  }
  return text;
}

// The same reading as the agent's, so the dialog shows what the agent will do.
bool field_boolean(const ordered_json& value) { return read_boolean(value); }

// The match ignores ASCII case, so "URL" gives "url"; anything else, including null or empty text,
// falls back to "gitea".
std::string field_choice(const ordered_json& value) {
  const std::string s = ascii_lower(field_text(value));
  if (s == "gitea" || s == "url" || s == "disabled") return s;
  return "gitea";
}

// values.at throws if a key is absent, so every key named here has to be present in the values
// passed in.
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
  return f;
}

// The position in this table is the index into the ints array that save_values reads: 0
// api_interval, 1 scan_interval, 2 log_retention_days, and 3 to 8 the qmr settings in the order
// listed.
const std::array<IntCheck, 9> INT_CHECKS = {{
    {&SettingsFields::var_api_interval, "API Interval", 30, 3600},
    {&SettingsFields::var_scan_interval, "Scan Interval", 10, 3600},
    {&SettingsFields::var_log_retention_days, "Log Retention Days", 1, 365},
    {&SettingsFields::var_qmr_forward_interval, "Forward Interval", 30, 3600},
    {&SettingsFields::var_qmr_quiescence, "Quiescence", 1, 60},
    {&SettingsFields::var_qmr_grace, "Missing-Report Grace", 0, 3600},
    {&SettingsFields::var_qmr_http_timeout, "HTTP Timeout", 5, 300},
    {&SettingsFields::var_qmr_max_per_pass, "Max Forwards Per Pass", 1, 5000},
    {&SettingsFields::var_qmr_max_age_days, "Max Event Age (days)", 1, 3650},
}};

// Decodes to code points and trims both ends with is_white_space; when nothing is trimmed, the
// input is returned as it is instead of being re-encoded. For example, a leading U+00A0 and a
// trailing space around "30" leave "30".
std::string trim_text(std::string_view text) {
  const std::u32string cps = utf8_to_code_points(text);
  size_t b = 0;
  size_t e = cps.size();
  while (b < e && is_white_space(cps[b])) ++b;
  while (e > b && is_white_space(cps[e - 1])) --e;
  if (b == 0 && e == cps.size()) return std::string(text);
  return code_points_to_utf8(std::u32string_view(cps).substr(b, e - b));
}

// Accepts one optional sign followed by ASCII digits only, so "", "+", "3.0" and "1e3" get the
// integer message. Leading zeros are dropped and minus zero becomes 0: "  +0045 " gives plain
// "45", which passes 30..3600 as 45.
IntCheckResult check_int(std::string_view text, std::string_view name, int64_t min_val,
                         int64_t max_val) {
  const std::string t = trim_text(text);
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool all_digits = !digits.empty();
  for (char c : digits) all_digits = all_digits && c >= '0' && c <= '9';
  if (!all_digits) {
    return {std::nullopt,
            std::string(name) + " must be an integer (got: " + quoted_for_message(t) + ")."};
  }
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits == "0") negative = false;
  const std::string plain = (negative ? "-" : "") + std::string(digits);
  // Eighteen digits always fit; a longer run is beyond any bound the checks use.
  if (digits.size() <= 18) {
    const int64_t v = std::stoll(plain);
    if (v >= min_val && v <= max_val) return {v, ""};
  }
  return {std::nullopt, std::string(name) + " must be between " + std::to_string(min_val) +
                            " and " + std::to_string(max_val) + " (got " + plain + ")."};
}

// ints must be ordered as INT_CHECKS. Because the object starts empty and keeps insertion order,
// exactly these keys are written in this order, and api_timeout is always 5.
SettingsValues save_values(const SettingsFields& f, const std::array<int64_t, 9>& ints) {
  SettingsValues v = SettingsValues::object();
  v["thordata_path"] = trim_text(f.var_thordata_path);
  v["scan_interval"] = ints[1];

  // The two address fields are empty while their entries show the hint; a text equal to the
  // hint came from the file or the keyboard and is a real address.
  const std::string api = trim_text(f.var_api_url);
  v["api_url"] =
      api.empty() ? std::string() : strip_trailing_slashes(api) + std::string(HEARTBEAT_SUFFIX);
  v["api_timeout"] = 5;
  v["api_interval"] = ints[0];

  const std::string source_id = trim_text(f.var_source_id);
  // Any text that begins with the hint prefix, not only the exact hint, is saved as an empty
  // source_id.
  v["source_id"] = starts_with(source_id, SOURCE_ID_HINT_PREFIX) ? std::string() : source_id;
  const std::string source_type = trim_text(f.var_source_type);
  v["source_type"] = source_type.empty() ? std::string("varnock_agent") : source_type;
  const std::string zone = trim_text(f.var_local_timezone);
  // An empty entry, or one still showing the time-zone hint, is saved as America/New_York.
  v["local_timezone"] =
      (zone.empty() || zone == TIMEZONE_HINT) ? std::string("America/New_York") : zone;

  v["enable_logging"] = f.var_enable_logging;
  v["log_file"] = trim_text(f.var_log_file);
  v["log_retention_days"] = ints[2];
  // Normalises the choice again, so the saved value is one of gitea, url or disabled.
  v["update_source"] = field_choice(f.var_update_source);
  v["update_url"] = trim_text(f.var_update_url);

  v["qmr_forward_enabled"] = f.var_qmr_enabled;
  v["qmr_url"] = strip_trailing_slashes(trim_text(f.var_qmr_url));
  v["qmr_forward_interval"] = ints[3];
  v["qmr_quiescence_seconds"] = ints[4];
  v["qmr_missing_report_grace_seconds"] = ints[5];
  v["qmr_http_timeout"] = ints[6];
  v["qmr_max_forwards_per_pass"] = ints[7];
  v["qmr_max_event_age_days"] = ints[8];
  v["qmr_state_file"] = trim_text(f.var_qmr_state_file);

  const std::string mirror_api = trim_text(f.var_mirror_api_url);
  v["mirror_api_url"] = mirror_api.empty()
                            ? std::string()
                            : strip_trailing_slashes(mirror_api) + std::string(HEARTBEAT_SUFFIX);
  v["mirror_qmr_url"] = strip_trailing_slashes(trim_text(f.var_mirror_qmr_url));
  v["mirror_qmr_state_file"] = trim_text(f.var_mirror_qmr_state_file);
  return v;
}

// Returns only the first failing check's message, following table order; values are built only
// once all nine checks pass.
SaveValuesResult validate_and_map(const SettingsFields& fields) {
  std::array<int64_t, 9> ints{};
  for (size_t i = 0; i < INT_CHECKS.size(); ++i) {
    const IntCheck& c = INT_CHECKS[i];
    IntCheckResult r = check_int(fields.*c.field, c.name, c.min_val, c.max_val);
    if (!r.value) return {std::nullopt, r.error};
    ints[i] = *r.value;
  }
  return {save_values(fields, ints), ""};
}

std::optional<std::string> _save_config(const std::string& config_path,
                                        const SettingsValues& values) {
  // A failure becomes its error message followed by the path; success returns no text.
  if (auto failure = platform::replace_file_atomically(config_path, json_pretty_crlf(values))) {
    return failure_text(failure->error, failure->path);
  }
  return std::nullopt;
}

TestStatus testing_status() { return {"Testing...", "grey"}; }

TestStatus nothing_to_test_status() { return {"Enter a URL first", "orange"}; }

std::optional<std::string> health_url(std::string_view text) {
  const std::string t = trim_text(text);
  if (t.empty()) return std::nullopt;
  return strip_trailing_slashes(t) + "/health";
}

// A 200 is green, and any other 2xx is orange with its code, such as "HTTP 204". Every other
// status is red with its reason, such as "Failed: Service Unavailable" for a 503. Without a
// response, connect or send failures read "Failed:", and all others, including a missing failure
// record, read "Error:".
TestStatus test_status(const HttpResult& result) {
  if (result.response) {
    const HttpResponse& r = *result.response;
    if (r.status == 200) return {"Connected!", "green"};
    if (r.status >= 200 && r.status <= 299) return {"HTTP " + std::to_string(r.status), "orange"};
    // A status line without a reason phrase (HTTP/2) still says what went wrong.
    const std::string reason = r.reason.empty() ? "HTTP " + std::to_string(r.status) : r.reason;
    // The reason is cut to TEST_REASON_CHARS by utf8_prefix.
    return {"Failed: " + utf8_prefix(reason, TEST_REASON_CHARS), "red"};
  }
  const std::string description = result.failure ? result.failure->description : "no reply";
  if (result.failure && result.failure->kind == HttpFailureKind::ConnectOrSend) {
    return {"Failed: " + utf8_prefix(description, TEST_REASON_CHARS), "red"};
  }
  return test_error_status(description);
}

TestStatus test_error_status(std::string_view description) {
  return {"Error: " + utf8_prefix(description, TEST_REASON_CHARS), "red"};
}

HttpRequest health_request(const std::string& url) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.timeout_seconds = TEST_TIMEOUT_SECONDS;
  request.follow_redirects = true;
  return request;
}

// An empty field starts in the root folder with the default name; otherwise the field is split
// into its folder and final component.
ChooserStart chooser_start(std::string_view field, std::string_view default_name,
                           std::string_view root_folder) {
  if (field.empty()) return {std::string(root_folder), std::string(default_name)};
  return {folder_part(field), final_component(field)};
}

// Each offset is half the spare space rounded down: a 1920-wide screen and an 801-wide window give
// 559. A window larger than the screen gives a negative origin, so a spare space of -3 gives -2.
WindowOrigin centred_origin(int64_t w, int64_t h, int64_t sw, int64_t sh) {
  return {floor_half(sw - w), floor_half(sh - h)};
}

}  // namespace varnock
