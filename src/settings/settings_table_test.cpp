/*
 * Tests the settings table and its three readings. The defaults must hold each table key once with
 * a value of its row's type. checked_settings must return the bounded numbers in the dialog's
 * order, each on a tab, with a label, a check name and a default inside its bounds. Tables of JSON
 * inputs go through read_whole_number, read_boolean and read_text, each expected to convert or to
 * throw. Error messages must show values and paths as the user typed them, and a file refused by
 * read_config_file is checked the same way.
 */
#include "settings/settings_table.h"

#include <gtest/gtest.h>

#include <set>

#include "core/paths.h"
#include "env_guard.h"
#include "settings/config_file.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

TEST(SettingsTable, DefaultsHoldEveryKeyOnceWithItsType) {
  // log_file's default comes from the environment, so LOCALAPPDATA is set through the guard before
  // the defaults are built.
  test::EnvGuard env;
  env.set("LOCALAPPDATA", "/l");
  const Settings d = default_settings();
  // Equal sizes together with unique keys below mean the defaults hold every table key exactly
  // once and nothing else.
  ASSERT_EQ(d.size(), kSettingsTable.size());
  std::set<std::string_view> keys;
  for (const SettingRow& row : kSettingsTable) {
    SCOPED_TRACE(std::string(row.key));
    EXPECT_TRUE(keys.insert(row.key).second) << "twice";
    const ordered_json& value = d.at(std::string(row.key));
    switch (row.type) {
      case SettingType::Text:
        // A text default is only checked for being a string, because log_file's default is
        // computed rather than taken from text_default.
        EXPECT_TRUE(value.is_string());
        break;
      case SettingType::WholeNumber:
        EXPECT_EQ(value, row.number_default);
        break;
      case SettingType::Boolean:
        EXPECT_EQ(value, row.boolean_default);
        break;
    }
  }
  // default_log_file() is called under the same LOCALAPPDATA as default_settings(), so both must
  // give the same path.
  EXPECT_EQ(d.at("log_file"), default_log_file());
  EXPECT_EQ(d.at("thordata_path"), "C:\\THORDATA");
}

TEST(SettingsTable, CheckedNumbersAreOnTheDialogAndTheirDefaultsPassTheCheck) {
  const std::vector<const SettingRow*> checked = checked_settings();
  std::vector<std::string_view> keys;
  for (const SettingRow* row : checked) {
    SCOPED_TRACE(std::string(row->key));
    keys.push_back(row->key);
    EXPECT_EQ(row->type, SettingType::WholeNumber);
    EXPECT_NE(row->tab, DialogTab::None);
    EXPECT_FALSE(row->label.empty());
    EXPECT_FALSE(row->check_name.empty());
    // With both ends inside the bounds, a configuration opened from the defaults passes Save's
    // number checks unchanged.
    EXPECT_LE(row->bounds.min, row->number_default);
    EXPECT_GE(row->bounds.max, row->number_default);
  }
  // The dialog's order: its tabs first, the table's order within a tab.
  EXPECT_EQ(keys, (std::vector<std::string_view>{
                      "api_interval", "scan_interval", "log_retention_days", "qmr_forward_interval",
                      "qmr_quiescence_seconds", "qmr_missing_report_grace_seconds",
                      "qmr_http_timeout", "qmr_max_forwards_per_pass", "qmr_max_event_age_days"}));
  // Proves that setting_row and default_number work in a constant expression.
  static_assert(default_number("qmr_max_event_age_days") == 365);
  // At run time an unknown key throws instead of failing to compile.
  EXPECT_THROW(setting_row("no_such_key"), std::out_of_range);
}

TEST(Readings, WholeNumber) {
  struct Case {
    const char* json;
    std::optional<int64_t> expected;  // nullopt: cannot be converted
  };
  const Case cases[] = {
      {"30", 30},
      {"-4", -4},
      {"2.9", 2},
      {"-2.9", -2},
      {"0.5", 0},
      {"true", 1},
      {"false", 0},
      {"\"60\"", 60},
      {"\" \\t60\\n \"", 60},
      {"\"\\u00a060\\u3000\"", 60},
      {"\"+7\"", 7},
      {"\"-7\"", -7},
      {"\"007\"", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"\"9223372036854775807\"", INT64_MAX},
      {"\"-9223372036854775808\"", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"\"9223372036854775808\"", std::nullopt},
      {"\"-9223372036854775809\"", std::nullopt},
      {"\"99999999999999999999\"", std::nullopt},
      {"1e19", std::nullopt},
      {"-1e19", std::nullopt},
      {"1e300", std::nullopt},
      {"\"60s\"", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\" \"", std::nullopt},
      {"\"-\"", std::nullopt},
      {"\"6 0\"", std::nullopt},
      {"\"0x10\"", std::nullopt},
      {"null", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto value = ordered_json::parse(c.json);
    if (c.expected) {
      EXPECT_EQ(read_whole_number(value, "scan_interval"), *c.expected);
    } else {
      try {
        read_whole_number(value, "scan_interval");
        ADD_FAILURE() << "converted";
      } catch (const ConversionError& e) {
        // Every refusal must name the key it was reading, here scan_interval.
        EXPECT_NE(std::string(e.what()).find("scan_interval"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(Readings, Boolean) {
  // Strings are not trimmed (" true" is false), 1.0 is a float and so false, and only the integer
  // 1 counts as true: 2 and -1 are false.
  const std::pair<const char*, bool> cases[] = {
      {"true", true},       {"false", false},     {"\"true\"", true},  {"\"TrUe\"", true},
      {"\"1\"", true},      {"\"yes\"", true},    {"\"YES\"", true},   {"\"yEs\"", true},
      {"\"false\"", false}, {"\" true\"", false}, {"\"yes \"", false}, {"\"no\"", false},
      {"\"\"", false},      {"1", true},          {"1.0", false},      {"2", false},
      {"0", false},         {"-1", false},        {"null", false},     {"[]", false},
      {"[true]", false},    {"{}", false},
  };
  for (const auto& [json, expected] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(read_boolean(ordered_json::parse(json)), expected);
  }
}

// A path or a setting in a configuration error reads as the user typed it: one backslash where
// the file has the JSON escape "\\", and no other language's notation for the rest.
TEST(Readings, ErrorsShowValuesAndPathsAsTyped) {
  // A top-level string loses its JSON escaping of backslashes but keeps "\n" visible as an escape.
  // Inside an array the value is printed as JSON, so "C:\\a" keeps its doubled backslash.
  const std::pair<const char*, const char*> values[] = {
      {R"("C:\\THORDATA\\x")", R"(invalid whole number for scan_interval: "C:\THORDATA\x")"},
      {R"("line\nbreak")", R"(invalid whole number for scan_interval: "line\nbreak")"},
      {"[\"C:\\\\a\", true, null]",
       R"(invalid whole number for scan_interval: ["C:\\a", true, null])"},
  };
  for (const auto& [json, message] : values) {
    SCOPED_TRACE(json);
    try {
      read_whole_number(ordered_json::parse(json), "scan_interval");
      ADD_FAILURE() << "converted";
    } catch (const ConversionError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  try {
    read_text(ordered_json::parse("false"), "log_file");
    ADD_FAILURE() << "converted";
  } catch (const ConversionError& e) {
    // A non-string text value is shown as its JSON literal.
    EXPECT_EQ(std::string(e.what()), "invalid text for log_file: false");
  }

  // A folder name with backslashes, as a Windows path has them.
  test::TempDir dir;
  // The folder name holds backslashes, so a message that JSON-escaped the path would show them
  // doubled.
  const std::string folder = join_path(dir.str(), R"(Users\ops)");
  const std::string config = join_path(folder, "config.json");
  const std::pair<const char*, std::string> files[] = {
      {"{\"x\": ", "invalid JSON in \"" + config + "\": "},
      {"[1]", "the top level of \"" + config + "\" is not a JSON object"},
      {"\xEF\xBB\xBF{}", "unexpected UTF-8 byte-order mark at the start of \"" + config + "\""},
  };
  for (const auto& [content, message] : files) {
    SCOPED_TRACE(content);
    test::write_file(config, content);
    try {
      read_config_file(config);
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      // rfind(message, 0) == 0 is a starts-with test: the invalid-JSON message goes on with the
      // parser's own detail.
      EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
      // No doubled backslash may appear anywhere in the message, path included.
      EXPECT_EQ(std::string(e.what()).find(R"(\\)"), std::string::npos) << e.what();
    }
  }
}

TEST(Readings, Text) {
  // read_text keeps the surrounding spaces; trimming is left to whoever uses the text.
  EXPECT_EQ(read_text(ordered_json(" a b "), "qmr_url"), " a b ");
  for (const char* json : {"5", "null", "true", "[\"a\"]", "{}"}) {
    SCOPED_TRACE(json);
    // Numbers, null, booleans, arrays and objects all throw; only a JSON string is text.
    EXPECT_THROW(read_text(ordered_json::parse(json), "log_file"), ConversionError);
  }
}

}  // namespace
}  // namespace varnock
