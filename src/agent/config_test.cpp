#include "agent/config.h"

#include <gtest/gtest.h>

#include <vector>

#include "agent/run_values.h"
#include "core/paths.h"
#include "env_guard.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

const std::vector<std::string> kKnownKeys = {"thordata_path",
                                             "scan_interval",
                                             "api_url",
                                             "api_timeout",
                                             "api_interval",
                                             "source_id",
                                             "source_type",
                                             "local_timezone",
                                             "enable_logging",
                                             "log_file",
                                             "log_retention_days",
                                             "update_source",
                                             "update_url",
                                             "debug",
                                             "qmr_forward_enabled",
                                             "qmr_url",
                                             "qmr_forward_interval",
                                             "qmr_quiescence_seconds",
                                             "qmr_missing_report_grace_seconds",
                                             "qmr_http_timeout",
                                             "qmr_state_file",
                                             "qmr_max_forwards_per_pass",
                                             "qmr_max_event_age_days",
                                             "mirror_api_url",
                                             "mirror_qmr_url",
                                             "mirror_qmr_state_file"};

std::vector<std::string> keys_of(const Settings& s) {
  std::vector<std::string> out;
  for (const auto& [k, v] : s.items()) out.push_back(k);
  return out;
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", dir_.sub("local"));
    env_.unset("APPDATA");
  }
  Settings load(const std::string& content) {
    test::write_file(path_, content);
    return load_config(path_);
  }
  test::TempDir dir_;
  test::EnvGuard env_;
  std::string path_ = dir_.sub("config.json");
};

TEST_F(ConfigFile, DefaultsInTableOrderWithLogFileFromEnvironment) {
  const Settings d = default_settings();
  EXPECT_EQ(keys_of(d), kKnownKeys);
  EXPECT_EQ(d["thordata_path"], "C:\\THORDATA");
  EXPECT_EQ(d["scan_interval"], 60);
  EXPECT_EQ(d["api_timeout"], 5);
  EXPECT_EQ(d["api_interval"], 300);
  EXPECT_EQ(d["source_type"], "varnock_agent");
  EXPECT_EQ(d["local_timezone"], "America/New_York");
  EXPECT_EQ(d["enable_logging"], true);
  EXPECT_EQ(d["debug"], false);
  EXPECT_EQ(d["update_source"], "gitea");
  EXPECT_EQ(d["qmr_max_forwards_per_pass"], 500);
  EXPECT_EQ(d["qmr_max_event_age_days"], 365);
  EXPECT_EQ(
      d["log_file"],
      join_path(join_path(join_path(dir_.sub("local"), "Varnock"), "agent_logs"), "varnock.log"));
  env_.set("LOCALAPPDATA", "");
  env_.set("APPDATA", dir_.sub("roaming"));
  EXPECT_EQ(
      default_settings()["log_file"],
      join_path(join_path(join_path(dir_.sub("roaming"), "Varnock"), "agent_logs"), "varnock.log"));
}

TEST_F(ConfigFile, OneKeyFileKeepsEveryDefault) {
  const Settings s = load(R"({"scan_interval": 30})");
  EXPECT_EQ(keys_of(s), kKnownKeys);
  Settings expected = default_settings();
  expected["scan_interval"] = 30;
  EXPECT_EQ(s, expected);
}

TEST_F(ConfigFile, UnknownKeysFollowTheKnownOnesAndDuplicatesTakeTheLastValue) {
  const Settings s = load(
      "{\"zeta\": 1, \"api_url\": \"http://a\", \"alpha\": [1], \"zeta\": 2,\r\n"
      " \"api_url\": \"http://b\", \"scan_interval\": \"60\"}");
  std::vector<std::string> expected_keys = kKnownKeys;
  expected_keys.push_back("zeta");
  expected_keys.push_back("alpha");
  EXPECT_EQ(keys_of(s), expected_keys);
  EXPECT_EQ(s["zeta"], 2);
  EXPECT_EQ(s["alpha"], ordered_json::parse("[1]"));
  EXPECT_EQ(s["api_url"], "http://b");
  // Values keep their JSON types: nothing is converted while loading.
  EXPECT_EQ(s["scan_interval"], "60");
}

TEST_F(ConfigFile, NonAsciiTextSurvives) {
  const Settings s = load(
      "{\"thordata_path\": \"D:\\\\Daten\\\\M\\u00fcller\", \"source_id\": "
      "\"B\xc3\xbcro\"}");
  EXPECT_EQ(s["thordata_path"], "D:\\Daten\\M\xc3\xbcller");
  EXPECT_EQ(s["source_id"], "B\xc3\xbcro");
}

TEST_F(ConfigFile, LoadFailuresRaiseWithADescription) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file at all
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"array", "[1, 2]"},
      {"string", "\"text\""},
      {"byte-order mark", "\xEF\xBB\xBF{\"scan_interval\": 30}"},
      {"syntax", "{\"scan_interval\": }"},
      {"empty", ""},
      {"invalid UTF-8", "{\"source_id\": \"\xff\"}"},
      {"trailing text", "{} {}"},
      // 20 KB; copying or printing it level by level would overflow a 1 MiB stack.
      {"nested too deeply",
       "{\"debug\": " + std::string(10000, '[') + std::string(10000, ']') + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    if (c.content) test::write_file(path_, *c.content);
    try {
      load_config(path_);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
      EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos) << e.what();
    }
  }
  std::filesystem::create_directory(dir_.sub("folder"));
  EXPECT_THROW(load_config(dir_.sub("folder")), std::runtime_error);

  // 512 levels, the object itself counted, still load.
  test::write_file(path_, "{\"zzz\": " + std::string(511, '[') + std::string(511, ']') + "}");
  EXPECT_TRUE(load_config(path_)["zzz"].is_array());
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
        EXPECT_NE(std::string(e.what()).find("scan_interval"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(Readings, Boolean) {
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

TEST(Readings, Text) {
  EXPECT_EQ(read_text(ordered_json(" a b "), "qmr_url"), " a b ");
  for (const char* json : {"5", "null", "true", "[\"a\"]", "{}"}) {
    SCOPED_TRACE(json);
    EXPECT_THROW(read_text(ordered_json::parse(json), "log_file"), ConversionError);
  }
}

TEST(RunValues, TrimmingAndDefaultStatePaths) {
  Settings cfg = default_settings();
  cfg["log_file"] = join_path(join_path("/var", "logs"), "a.log");
  cfg["api_url"] = "  http://x/api  ";
  cfg["qmr_url"] = "  http://q  ";
  cfg["mirror_api_url"] = " http://m ";
  cfg["mirror_qmr_url"] = "\thttp://mq\n";
  cfg["qmr_state_file"] = "   ";
  cfg["mirror_qmr_state_file"] = " /s/mirror.json ";
  cfg["scan_interval"] = "15";
  cfg["qmr_forward_enabled"] = "Yes";
  cfg["enable_logging"] = "false";
  cfg["qmr_max_event_age_days"] = 7.9;
  const RunValues r = compute_run_values(cfg, "/cfg");
  EXPECT_EQ(r.log_dir, join_path("/var", "logs"));
  EXPECT_EQ(r.api_url, "  http://x/api  ");
  EXPECT_EQ(r.qmr_url, "http://q");
  EXPECT_EQ(r.mirror_api_url, "http://m");
  EXPECT_EQ(r.mirror_qmr_url, "http://mq");
  EXPECT_EQ(r.primary_state_path, join_path(r.log_dir, "varnock_forwarded.json"));
  EXPECT_EQ(r.mirror_state_path, "/s/mirror.json");
  EXPECT_EQ(r.scan_interval, 15);
  EXPECT_TRUE(r.forwarding_on);
  EXPECT_FALSE(r.logging_on);
  EXPECT_EQ(r.max_event_age_days, 7);
  EXPECT_EQ(r.thordata_root, "C:\\THORDATA");
}

TEST(RunValues, LogFileWithoutFolderUsesTheConfigurationFolder) {
  Settings cfg = default_settings();
  cfg["log_file"] = "varnock.log";
  const RunValues r = compute_run_values(cfg, "/cfg/Varnock");
  EXPECT_EQ(r.log_dir, "/cfg/Varnock");
  EXPECT_EQ(r.primary_state_path, join_path("/cfg/Varnock", "varnock_forwarded.json"));
  EXPECT_EQ(r.mirror_state_path, join_path("/cfg/Varnock", "varnock_forwarded_mirror.json"));
}

TEST(RunValues, UnconvertibleValuesRaise) {
  const std::pair<const char*, ordered_json> cases[] = {
      {"scan_interval", "60s"},
      {"api_timeout", nullptr},
      {"api_interval", {1, 2}},
      {"log_file", 5},
      {"qmr_http_timeout", ordered_json::object()},
      {"thordata_path", false},
      {"qmr_max_forwards_per_pass", 1e30},
  };
  for (const auto& [key, value] : cases) {
    SCOPED_TRACE(key);
    Settings cfg = default_settings();
    cfg[key] = value;
    EXPECT_THROW(compute_run_values(cfg, "/cfg"), ConversionError);
  }
}

TEST(RunValues, Trim) {
  EXPECT_EQ(trim(" \t a b \r\n"), "a b");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim("x"), "x");
  // White space beyond ASCII, as an address pasted from a web page or a mail may carry it.
  const std::string nbsp = "\xc2\xa0", ideographic = "\xe3\x80\x80", next_line = "\xc2\x85",
                    narrow_nbsp = "\xe2\x80\xaf", en_quad = "\xe2\x80\x80";
  EXPECT_EQ(trim(nbsp + "http://q" + ideographic), "http://q");
  EXPECT_EQ(trim("\x1c" + next_line + " a" + nbsp + "b " + narrow_nbsp), "a" + nbsp + "b");
  EXPECT_EQ(trim(nbsp + en_quad), "");
  // Not white space: a zero-width space; invalid bytes stay as they are.
  EXPECT_EQ(trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");
  EXPECT_EQ(trim(" \xff "), "\xff");
  EXPECT_EQ(read_whole_number(nbsp + "60" + ideographic, "k"), 60);
}

}  // namespace
}  // namespace varnock
