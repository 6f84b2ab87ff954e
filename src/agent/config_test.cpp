/*
 * Covers the default settings and the environment folders behind the default log_file, and
 * load_config's overlay order and duplicates. It also covers its failure descriptions and depth
 * limit. For compute_run_values it covers trimming, default state paths, lenient log retention and
 * conversion errors. The fixture writes config.json into a temporary folder.
 */
#include "agent/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "agent/run_values.h"
#include "core/paths.h"
#include "env_guard.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

// Every known setting in table order; defaults and loaded files list these first, in this order.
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
                                             "mirror_qmr_state_file",
                                             "heartbeat_agent_state"};

// Collects keys in stored order, so comparisons check order and not only content.
std::vector<std::string> keys_of(const Settings& s) {
  std::vector<std::string> out;
  for (const auto& [k, v] : s.items()) out.push_back(k);
  return out;
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Points LOCALAPPDATA at the temporary folder and removes APPDATA, so the default log_file
    // depends only on that folder.
    env_.set("LOCALAPPDATA", dir_.sub("local"));
    env_.unset("APPDATA");
  }
  Settings load(const std::string& content) {
    test::write_file(path_, content);
    return load_config(path_);
  }
  test::TempDir dir_;
  test::EnvGuard env_;
  // Declared after dir_, so dir_ is built first, since members initialise in declaration order.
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
  // With LOCALAPPDATA empty, the default log folder comes from APPDATA instead.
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

// "zeta" appears twice and ends up with the last value, 2, but placed before "alpha". A duplicate
// therefore keeps the place of its first appearance. The "\r\n" between members is plain JSON
// whitespace.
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

// The JSON escape and the raw two-byte UTF-8 form both load as the same UTF-8 bytes.
TEST_F(ConfigFile, NonAsciiTextSurvives) {
  const Settings s = load(
      "{\"thordata_path\": \"D:\\\\Daten\\\\M\\u00fcller\", \"source_id\": "
      "\"B\xc3\xbcro\"}");
  EXPECT_EQ(s["thordata_path"], "D:\\Daten\\M\xc3\xbcller");
  EXPECT_EQ(s["source_id"], "B\xc3\xbcro");
}

// Every failure must be a std::runtime_error with a non-empty message free of the JSON library's
// "[json.exception" prefix, so the reader sees a reworded description.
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
    // Cleared before each case, so no case sees the file the previous one wrote.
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
  // A folder at the configuration path fails to load as well.
  EXPECT_THROW(load_config(dir_.sub("folder")), std::runtime_error);

  // 512 levels, the object itself counted, still load.
  test::write_file(path_, "{\"zzz\": " + std::string(511, '[') + std::string(511, ']') + "}");
  // So MAX_CONFIG_DEPTH admits at least 512 levels, while the 10001 levels above are refused.
  EXPECT_TRUE(load_config(path_)["zzz"].is_array());
}

// api_url keeps its spaces while the QMR and mirror URLs and the mirror state path are trimmed. A
// blank qmr_state_file falls back to varnock_forwarded.json in log_dir. The texts "15", "Yes" and
// "false" convert to 15, true and false, and 7.9 days becomes 7.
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

// A bare file name has no folder part, so log_dir becomes the configuration folder and both state
// files default into it.
TEST(RunValues, LogFileWithoutFolderUsesTheConfigurationFolder) {
  Settings cfg = default_settings();
  cfg["log_file"] = "varnock.log";
  const RunValues r = compute_run_values(cfg, "/cfg/Varnock");
  EXPECT_EQ(r.log_dir, "/cfg/Varnock");
  EXPECT_EQ(r.primary_state_path, join_path("/cfg/Varnock", "varnock_forwarded.json"));
  EXPECT_EQ(r.mirror_state_path, join_path("/cfg/Varnock", "varnock_forwarded_mirror.json"));
}

// Acted on only since the log is rotated: a stored value nobody checked before must not stop the
// agent; one that cannot be read keeps every rotated log.
TEST(RunValues, LogRetentionDaysNeverStopsAStart) {
  // 0 and −3 are raised to 1, and text such as "45" is read as a number. Text that is no number,
  // and null, give nullopt.
  const std::pair<ordered_json, std::optional<int64_t>> cases[] = {{30, 30},
                                                                   {"45", 45},
                                                                   {0, 1},
                                                                   {-3, 1},
                                                                   {400, 400},
                                                                   {"30 days", std::nullopt},
                                                                   {nullptr, std::nullopt}};
  for (const auto& [value, days] : cases) {
    SCOPED_TRACE(value.dump());
    Settings cfg = default_settings();
    cfg["log_retention_days"] = value;
    EXPECT_EQ(compute_run_values(cfg, "/cfg").log_retention_days, days);
  }
}

TEST(RunValues, UnconvertibleValuesRaise) {
  // Each must throw ConversionError: text with a unit, null, an array, a number for a path, an
  // object, a bool for a path, and a count too large to hold.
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

}  // namespace
}  // namespace varnock
