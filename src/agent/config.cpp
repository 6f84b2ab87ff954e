#include "agent/config.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>

#include "agent/run_values.h"
#include "core/json_text.h"
#include "core/paths.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

// An optionally signed run of decimal digits with white space around it; nullopt for anything
// else, including values outside the 64-bit range.
std::optional<int64_t> parse_decimal(const std::string& text) {
  const std::string trimmed = trim(text);
  std::string_view s = trimmed;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number: its range holds the one value the positive side lacks.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

[[noreturn]] void fail_whole_number(const ordered_json& value, const std::string& key) {
  throw ConversionError("invalid whole number for " + key + ": " + py_repr(value));
}

}  // namespace

Settings default_settings() {
  Settings s = Settings::object();
  s["thordata_path"] = "C:\\THORDATA";
  s["scan_interval"] = 60;
  s["api_url"] = "";
  s["api_timeout"] = 5;
  s["api_interval"] = 300;
  s["source_id"] = "";
  s["source_type"] = "varnock_agent";
  s["local_timezone"] = "America/New_York";
  s["enable_logging"] = true;
  s["log_file"] = default_log_file();
  s["log_retention_days"] = 30;
  s["update_source"] = "gitea";
  s["update_url"] = "";
  s["debug"] = false;
  s["qmr_forward_enabled"] = false;
  s["qmr_url"] = "";
  s["qmr_forward_interval"] = 60;
  s["qmr_quiescence_seconds"] = 5;
  s["qmr_missing_report_grace_seconds"] = 60;
  s["qmr_http_timeout"] = 60;
  s["qmr_state_file"] = "";
  s["qmr_max_forwards_per_pass"] = 500;
  s["qmr_max_event_age_days"] = 365;
  s["mirror_api_url"] = "";
  s["mirror_qmr_url"] = "";
  s["mirror_qmr_state_file"] = "";
  return s;
}

Settings load_config(const std::string& config_path) {
  Settings result = default_settings();
  std::error_code ec;
  if (std::filesystem::is_directory(utf8_path(config_path), ec)) {
    throw std::runtime_error("cannot read " + py_repr_text(config_path) + ": it is a folder");
  }
  std::ifstream in(utf8_path(config_path), std::ios::binary);
  if (!in) {
    const int err = errno;
    throw std::runtime_error("cannot open " + py_repr_text(config_path) + ": " +
                             (err != 0 ? std::strerror(err) : "unknown error"));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + py_repr_text(config_path));
  const std::string text = buffer.str();
  // The JSON reader would skip a byte-order mark; the file format does not allow one.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    throw std::runtime_error("unexpected UTF-8 byte-order mark at the start of " +
                             py_repr_text(config_path));
  }
  ordered_json parsed;
  try {
    parsed = ordered_json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    std::string what = e.what();
    if (const auto pos = what.find("] ");
        what.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    throw std::runtime_error("invalid JSON in " + py_repr_text(config_path) + ": " + what);
  }
  if (!parsed.is_object()) {
    throw std::runtime_error("the top level of " + py_repr_text(config_path) +
                             " is not a JSON object");
  }
  if (json_nests_deeper_than(parsed, MAX_CONFIG_DEPTH)) {
    throw std::runtime_error("the JSON in " + py_repr_text(config_path) + " nests deeper than " +
                             std::to_string(MAX_CONFIG_DEPTH) + " levels");
  }
  for (auto& [key, value] : parsed.items()) result[key] = value;
  return result;
}

int64_t read_whole_number(const ordered_json& value, const std::string& key) {
  switch (value.type()) {
    case ordered_json::value_t::number_integer:
      return value.get<int64_t>();
    case ordered_json::value_t::number_unsigned: {
      const auto u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        fail_whole_number(value, key);
      }
      return static_cast<int64_t>(u);
    }
    case ordered_json::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      // The reader turns an integer literal beyond the 64-bit range into a double, and those
      // just below -2^63 round to -2^63 itself; so -2^63 as a double counts as out of range too.
      constexpr double kLimit = 9223372036854775808.0;  // 2^63, exact as a double
      if (!std::isfinite(d) || d <= -kLimit || d >= kLimit) fail_whole_number(value, key);
      return static_cast<int64_t>(d);
    }
    case ordered_json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case ordered_json::value_t::string:
      if (auto n = parse_decimal(value.get_ref<const std::string&>())) return *n;
      fail_whole_number(value, key);
    default:
      fail_whole_number(value, key);
  }
}

bool read_boolean(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s == "true" || s == "1" || s == "yes";
  }
  if (value.is_number_integer()) return value.get<int64_t>() == 1;  // also unsigned 1
  return false;
}

std::string read_text(const ordered_json& value, const std::string& key) {
  if (value.is_string()) return value.get<std::string>();
  throw ConversionError("invalid text for " + key + ": " + py_repr(value));
}

}  // namespace varnock
