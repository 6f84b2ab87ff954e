#include "settings/settings_table.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json_text.h"
#include "core/message_quotes.h"
#include "core/paths.h"
#include "core/text.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

// A stored value in an error message: a text as the user typed it (a path keeps its single
// backslashes), anything else as it stands in the file.
std::string shown_value(const ordered_json& value) {
  if (value.is_string()) return quoted_as_typed(value.get_ref<const std::string&>());
  return json_one_line(value);
}

[[noreturn]] void fail_whole_number(const ordered_json& value, const std::string& key) {
  throw ConversionError("invalid whole number for " + key + ": " + shown_value(value));
}

}  // namespace

ordered_json default_value(const SettingRow& row) {
  switch (row.type) {
    case SettingType::WholeNumber:
      return row.number_default;
    case SettingType::Boolean:
      return row.boolean_default;
    case SettingType::Text:
      break;
  }
  if (row.default_is_log_path) return default_log_file();
  return std::string(row.text_default);
}

Settings default_settings() {
  Settings s = Settings::object();
  for (const SettingRow& row : kSettingsTable) s[std::string(row.key)] = default_value(row);
  return s;
}

std::vector<const SettingRow*> checked_settings() {
  std::vector<const SettingRow*> rows;
  for (const SettingRow& row : kSettingsTable) {
    if (row.bounds.checked()) rows.push_back(&row);
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SettingRow* a, const SettingRow* b) { return a->tab < b->tab; });
  return rows;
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
    case ordered_json::value_t::string: {
      const auto n = parse_whole_number(trim_text(value.get_ref<const std::string&>()));
      if (n && n->value) return *n->value;
      fail_whole_number(value, key);
    }
    default:
      fail_whole_number(value, key);
  }
}

bool read_boolean(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const std::string s = ascii_lower(value.get_ref<const std::string&>());
    return s == "true" || s == "1" || s == "yes";
  }
  if (value.is_number_integer()) return value.get<int64_t>() == 1;  // also unsigned 1
  return false;
}

std::string read_text(const ordered_json& value, const std::string& key) {
  if (value.is_string()) return value.get<std::string>();
  throw ConversionError("invalid text for " + key + ": " + shown_value(value));
}

}  // namespace varnock
