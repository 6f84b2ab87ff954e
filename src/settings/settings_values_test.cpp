#include "settings/settings_values.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "env_guard.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test::read_file;
using test::write_file;

class SettingsValuesTest : public ::testing::Test {
 protected:
  SettingsValuesTest() {
    env_.set("LOCALAPPDATA", "/base");
    config_ = dir_.sub("Varnock/config.json");
  }

  // Loads `file_text`, fills the fields and maps them back as one Save press without edits.
  SettingsValues round_trip(const std::string& file_text) {
    write_file(config_, file_text);
    SaveValuesResult r = validate_and_map(initial_fields(load_settings_values(config_)));
    EXPECT_EQ(r.error, "");
    return r.values.value_or(ordered_json::object());
  }

  test::EnvGuard env_;
  test::TempDir dir_;
  std::string config_;
};

std::string expected_log_file() { return join_path("/base", "Varnock/agent_logs/varnock.log"); }

TEST_F(SettingsValuesTest, NoFileSavesTheDefaultsInTheExactWrittenForm) {
  EXPECT_EQ(load_settings_values(config_), defaults());
  SaveValuesResult r = validate_and_map(initial_fields(load_settings_values(config_)));
  ASSERT_TRUE(r.values) << r.error;
  ASSERT_TRUE(save_settings_values(config_, *r.values).saved());

  std::string log = expected_log_file();
  const std::string expected =
      "{\r\n"
      "  \"thordata_path\": \"C:\\\\THORDATA\",\r\n"
      "  \"scan_interval\": 60,\r\n"
      "  \"api_url\": \"\",\r\n"
      "  \"api_timeout\": 5,\r\n"
      "  \"api_interval\": 300,\r\n"
      "  \"source_id\": \"\",\r\n"
      "  \"source_type\": \"varnock_agent\",\r\n"
      "  \"local_timezone\": \"America/New_York\",\r\n"
      "  \"enable_logging\": true,\r\n"
      "  \"log_file\": \"" +
      log +
      "\",\r\n"
      "  \"log_retention_days\": 30,\r\n"
      "  \"update_source\": \"gitea\",\r\n"
      "  \"update_url\": \"\",\r\n"
      "  \"qmr_forward_enabled\": false,\r\n"
      "  \"qmr_url\": \"\",\r\n"
      "  \"qmr_forward_interval\": 60,\r\n"
      "  \"qmr_quiescence_seconds\": 5,\r\n"
      "  \"qmr_missing_report_grace_seconds\": 60,\r\n"
      "  \"qmr_http_timeout\": 60,\r\n"
      "  \"qmr_max_forwards_per_pass\": 500,\r\n"
      "  \"qmr_max_event_age_days\": 365,\r\n"
      "  \"qmr_state_file\": \"\",\r\n"
      "  \"mirror_api_url\": \"\",\r\n"
      "  \"mirror_qmr_url\": \"\",\r\n"
      "  \"mirror_qmr_state_file\": \"\",\r\n"
      "  \"heartbeat_agent_state\": true\r\n"
      "}";
  EXPECT_EQ(read_file(config_), expected);
}

TEST_F(SettingsValuesTest, UnreadableFilesGiveTheDefaults) {
  const std::vector<std::string> bad = {
      "\xEF\xBB\xBF{\"scan_interval\": 30}",  // byte-order mark
      "{\"thordata_path\": \"D:\\\\\xFF\"}",  // not UTF-8
      "{\"scan_interval\": 30",               // not JSON
      "[1, 2]",
      "42",
      "\"text\"",
      "null",
      "",
      // 20 KB; copying or showing it level by level would overflow a 1 MiB stack.
      "{\"debug\": " + std::string(10000, '[') + std::string(10000, ']') + "}",
  };
  for (const std::string& text : bad) {
    write_file(config_, text);
    EXPECT_EQ(load_settings_values(config_), defaults()) << text.substr(0, 40);
  }
  fs::remove(config_);
  fs::create_directories(config_);  // a folder where the file should be
  EXPECT_EQ(load_settings_values(config_), defaults());
}

TEST_F(SettingsValuesTest, FileMembersOverlayTheDefaultsButOnlyTheKnownKeysAreSaved) {
  const std::string text =
      R"({"debug": true, "zzz": [1], "scan_interval": 30, "api_timeout": 10,
          "scan_interval": 45, "thordata_path": "D:\\DATA"})";
  write_file(config_, text);
  const SettingsValues loaded = load_settings_values(config_);
  EXPECT_EQ(loaded.size(), 28u);
  EXPECT_EQ(loaded["scan_interval"], 45);  // a repeated key takes its last value
  EXPECT_EQ(loaded["debug"], true);
  EXPECT_EQ(loaded.back(), ordered_json::array({1}));  // unknown keys follow the known ones

  const SettingsValues saved = round_trip(text);
  EXPECT_EQ(saved.size(), 26u);
  EXPECT_FALSE(saved.contains("debug"));
  EXPECT_FALSE(saved.contains("zzz"));
  EXPECT_EQ(saved["api_timeout"], 5);
  EXPECT_EQ(saved["scan_interval"], 45);
  EXPECT_EQ(saved["thordata_path"], "D:\\DATA");
  // Members come in the written order, not the defaults' (the two qmr_max_* keys move up).
  std::vector<std::string> keys;
  for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys[19], "qmr_max_forwards_per_pass");
  EXPECT_EQ(keys[20], "qmr_max_event_age_days");
  EXPECT_EQ(keys[21], "qmr_state_file");
}

TEST_F(SettingsValuesTest, HeartbeatAddressesAreEditedWithoutTheirSuffix) {
  const std::string base = "http://10.0.0.5:8000";
  write_file(config_, R"({"api_url": ")" + base + R"(/api/series4/heartbeat",
                          "mirror_api_url": "http://m:8001/other/path"})");
  const SettingsFields f = initial_fields(load_settings_values(config_));
  EXPECT_EQ(f.var_api_url, base);
  EXPECT_EQ(f.var_mirror_api_url, "http://m:8001/other/path");
  // Only one exact suffix is taken off.
  EXPECT_EQ(strip_heartbeat_suffix("a/api/series4/heartbeat/api/series4/heartbeat"),
            "a/api/series4/heartbeat");
  EXPECT_EQ(strip_heartbeat_suffix("a/API/series4/heartbeat"), "a/API/series4/heartbeat");

  const SettingsValues saved = round_trip(read_file(config_));
  EXPECT_EQ(saved["api_url"], base + "/api/series4/heartbeat");  // written back unchanged
  EXPECT_EQ(saved["mirror_api_url"], "http://m:8001/other/path/api/series4/heartbeat");
}

// Users paste the heartbeat address the backend documents: it is stored once, not twice.
TEST_F(SettingsValuesTest, PastedHeartbeatAddressesAreStoredOnce) {
  const std::string once = "http://h:8000/api/series4/heartbeat";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://h:8000", once},
      {once, once},
      {once + "/", once},
      {" " + once + "// ", once},
      {once + "/api/series4/heartbeat", once},  // a file saved with the path twice heals
      {"http://h:8000/corvane/api/series4/heartbeat/",
       "http://h:8000/corvane/api/series4/heartbeat"},
      {"http://h:8000/api/series4", "http://h:8000/api/series4/api/series4/heartbeat"},
  };
  for (const auto& [typed, written] : cases) {
    SCOPED_TRACE(typed);
    SettingsFields f = initial_fields(defaults());
    f.var_api_url = typed;
    f.var_mirror_api_url = typed;
    const SaveValuesResult r = validate_and_map(f);
    ASSERT_TRUE(r.values) << r.error;
    EXPECT_EQ((*r.values)["api_url"], written);
    EXPECT_EQ((*r.values)["mirror_api_url"], written);
  }
  // Reopened, the dialog shows the base address, and Save keeps the file as it was.
  write_file(config_, ordered_json({{"api_url", once}}).dump());
  EXPECT_EQ(initial_fields(load_settings_values(config_)).var_api_url, "http://h:8000");
  EXPECT_EQ(round_trip(read_file(config_))["api_url"], once);
}

TEST_F(SettingsValuesTest, SaveRefusesSettingsThatCannotWorkAndNamesTheField) {
  using Edit = std::function<void(SettingsFields&)>;
  struct Case {
    Edit edit;
    const char* field;  // empty: accepted
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](SettingsFields& f) { f.var_api_url = "10.0.0.5:8000"; }, "api_url",
       "Corvane URL must be an address beginning with http:// or https:// (got: '10.0.0.5:8000')."},
      {[](SettingsFields& f) { f.var_api_url = "ftp://h:8000"; }, "api_url", ""},
      {[](SettingsFields& f) { f.var_api_url = "http://"; }, "api_url", ""},
      {[](SettingsFields& f) { f.var_api_url = " HTTPS://h:8000 "; }, "", ""},
      {[](SettingsFields& f) { f.var_mirror_api_url = "m.example:8001"; }, "mirror_api_url",
       "Mirror Corvane URL must be an address beginning with http:// or https:// (got: "
       "'m.example:8001')."},
      {[](SettingsFields& f) { f.var_qmr_url = "q:8200"; }, "qmr_url",
       "QMR URL must be an address beginning with http:// or https:// (got: 'q:8200')."},
      {[](SettingsFields& f) { f.var_qmr_enabled = true; }, "qmr_url",
       "QMR URL is needed when QMR forwarding is enabled."},
      {[](SettingsFields& f) {
         f.var_qmr_enabled = true;
         f.var_qmr_url = " http://q:8200 ";
       },
       "", ""},
      {[](SettingsFields& f) { f.var_mirror_qmr_url = "https//m:8200"; }, "mirror_qmr_url", ""},
      {[](SettingsFields& f) { f.var_update_source = "url"; }, "update_url",
       "Update Server URL is needed when the update source is Custom URL."},
      {[](SettingsFields& f) {
         f.var_update_source = "url";
         f.var_update_url = "u.example/updates";
       },
       "update_url", ""},
      // Not used while another source is chosen: kept as typed.
      {[](SettingsFields& f) { f.var_update_url = "u.example/updates"; }, "", ""},
      {[](SettingsFields& f) { f.var_local_timezone = "Mars/Olympus"; }, "local_timezone",
       "Local Timezone 'Mars/Olympus' is not a known time zone. Use a name such as "
       "America/New_York or Europe/Berlin."},
      {[](SettingsFields& f) { f.var_local_timezone = "America/NewYork"; }, "local_timezone",
       "Local Timezone 'America/NewYork' is not a known time zone. Did you mean "
       "America/New_York?"},
      {[](SettingsFields& f) { f.var_local_timezone = "europe/oslo"; }, "local_timezone",
       "Local Timezone 'europe/oslo' is not a known time zone. Did you mean Europe/Oslo?"},
      // Typed with a backslash: shown as typed, not with the backslash doubled.
      {[](SettingsFields& f) { f.var_local_timezone = R"(America\New_York)"; }, "local_timezone",
       R"(Local Timezone 'America\New_York' is not a known time zone. Did you mean )"
       "America/New_York?"},
      {[](SettingsFields& f) { f.var_qmr_url = R"(\\qmr\import)"; }, "qmr_url",
       R"(QMR URL must be an address beginning with http:// or https:// (got: '\\qmr\import').)"},
      {[](SettingsFields& f) { f.var_local_timezone = " Europe/Oslo "; }, "", ""},
      {[](SettingsFields& f) { f.var_local_timezone = "UTC"; }, "", ""},
      {[](SettingsFields& f) { f.var_local_timezone = std::string(kTimezoneHint); }, "", ""},
      // The integer checks come first.
      {[](SettingsFields& f) {
         f.var_api_url = "h:8000";
         // std::string: assigning the literal trips a false -Wrestrict alarm of MinGW's GCC 12.
         f.var_scan_interval = std::string("5");
       },
       "scan_interval", "Scan Interval must be between 10 and 3600 (got 5)."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    SettingsFields f = initial_fields(defaults());
    f.var_thordata_path = dir_.str();
    cases[i].edit(f);
    const SaveValuesResult r = validate_and_map(f);
    if (std::string(cases[i].field).empty()) {
      EXPECT_FALSE(r.refused()) << r.error;
      EXPECT_EQ(r.warning, "");
      continue;
    }
    EXPECT_TRUE(r.refused());
    EXPECT_EQ(r.field, cases[i].field);
    EXPECT_NE(r.error, "");
    if (!cases[i].message.empty()) {
      EXPECT_EQ(r.error, cases[i].message);
    }
  }
}

// A THORDATA folder that is not there may be a drive not yet connected: Save asks, not refuses.
TEST_F(SettingsValuesTest, AMissingThordataFolderIsAWarningNotARefusal) {
  SettingsFields f = initial_fields(defaults());
  f.var_thordata_path = " " + dir_.str() + " ";
  SaveValuesResult r = validate_and_map(f);
  ASSERT_TRUE(r.values);
  EXPECT_EQ(r.warning, "");

  const std::string missing = join_path(dir_.str(), "not-mounted");
  f.var_thordata_path = missing;
  r = validate_and_map(f);
  ASSERT_TRUE(r.values) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.field, "thordata_path");
  EXPECT_EQ(r.warning, "The THORDATA folder does not exist:\n" + missing +
                           "\n\nIt may be on a drive that is not connected yet. Save anyway?");
  EXPECT_EQ((*r.values)["thordata_path"], missing);

  write_file(join_path(dir_.str(), "a-file"), "x");
  f.var_thordata_path = join_path(dir_.str(), "a-file");
  EXPECT_NE(validate_and_map(f).warning, "");
  f.var_thordata_path = "";
  r = validate_and_map(f);
  EXPECT_EQ(r.warning, "No THORDATA folder is set, so no units will be found.\n\nSave anyway?");
  // A refusal wins over the warning.
  f.var_api_url = "h:8000";
  r = validate_and_map(f);
  EXPECT_TRUE(r.refused());
  EXPECT_EQ(r.field, "api_url");
  EXPECT_EQ(r.warning, "");
}

// A log folder that cannot be made (a file in its way, a drive that is not there) would lose
// every line: Save asks, also together with a missing THORDATA folder, and not while logging is
// off.
TEST_F(SettingsValuesTest, ALogFolderThatCannotBeMadeIsAWarning) {
  SettingsFields f = initial_fields(defaults());
  f.var_thordata_path = dir_.str();
  write_file(join_path(dir_.str(), "a-file"), "x");
  const std::string folder = join_path(join_path(dir_.str(), "a-file"), "logs");
  f.var_log_file = join_path(folder, "varnock.log");
  SaveValuesResult r = validate_and_map(f);
  ASSERT_TRUE(r.values) << r.error;
  EXPECT_EQ(r.field, "log_file");
  EXPECT_EQ(r.warning, "The log folder cannot be created:\n" + folder +
                           "\n(A file is in the way of it.)\n\nNothing will be logged until it "
                           "can be. Save anyway?");
  const std::string missing = join_path(dir_.str(), "not-mounted");
  f.var_thordata_path = missing;
  r = validate_and_map(f);
  EXPECT_EQ(r.field, "thordata_path");
  EXPECT_EQ(r.warning, "The THORDATA folder does not exist:\n" + missing +
                           "\n\nIt may be on a drive that is not connected yet.\n\nThe log "
                           "folder cannot be created:\n" +
                           folder +
                           "\n(A file is in the way of it.)\n\nNothing will be logged until it "
                           "can be. Save anyway?");
  f.var_enable_logging = false;
  f.var_thordata_path = dir_.str();
  EXPECT_EQ(validate_and_map(f).warning, "");
  // A folder that is not there yet but can be made is no reason to ask.
  f.var_enable_logging = true;
  f.var_log_file = join_path(join_path(dir_.str(), "new/logs"), "varnock.log");
  EXPECT_EQ(validate_and_map(f).warning, "");
}

// A mirror set to the primary's own address would get every heartbeat or event twice: Save asks,
// naming the mirror field, however the address is spelt, and never shows a password.
TEST_F(SettingsValuesTest, AMirrorEqualToThePrimaryIsAWarning) {
  struct Case {
    const char* api_url;
    const char* mirror_api_url;
    const char* qmr_url;
    const char* mirror_qmr_url;
    const char* field;  // empty: no warning
    std::vector<std::string> said;
  };
  const std::string heartbeat = "The Mirror Corvane URL is the same server as the Corvane URL:\n";
  const std::string events = "The Mirror QMR URL is the same server as the QMR URL:\n";
  const Case cases[] = {
      {"http://10.0.0.5:8000",
       "HTTP://10.0.0.5:8000/",
       "",
       "",
       "mirror_api_url",
       {heartbeat + "HTTP://10.0.0.5:8000/\n\nEvery heartbeat would be sent to it twice. A mirror "
                    "must be a second server; leave it blank when there is none. Save anyway?"}},
      // The stored heartbeat address carries its path: a field with it is the same address.
      {"http://backend",
       "http://user:secret@backend:80/api/series4/heartbeat",
       "",
       "",
       "mirror_api_url",
       {heartbeat + "http://user:***@backend:80/api/series4/heartbeat\n"}},
      {"",
       "",
       "http://qmr:8200",
       "http://QMR:8200//",
       "mirror_qmr_url",
       {events + "http://QMR:8200//\n\nEvery event would be uploaded to it twice."}},
      // Both: one question after both reasons.
      {"http://b:8000",
       "http://b:8000",
       "http://q:8200",
       "http://q:8200",
       "mirror_api_url",
       {"twice.", "\n\n" + events, "Save anyway?"}},
      {"http://10.0.0.5:8000", "http://10.0.0.5:8001", "http://q:8200", "https://q:8200", "", {}},
      {"http://backend", "http://backend-mirror", "http://q", "http://q/other", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mirror_api_url) + " " + c.mirror_qmr_url);
    SettingsFields f = initial_fields(defaults());
    f.var_thordata_path = dir_.str();
    f.var_api_url = c.api_url;
    f.var_mirror_api_url = c.mirror_api_url;
    f.var_qmr_url = c.qmr_url;
    f.var_mirror_qmr_url = c.mirror_qmr_url;
    const SaveValuesResult r = validate_and_map(f);
    ASSERT_TRUE(r.values) << r.error;
    EXPECT_EQ(r.field, c.field);
    if (std::string(c.field).empty()) {
      EXPECT_EQ(r.warning, "");
      continue;
    }
    for (const std::string& part : c.said)
      EXPECT_NE(r.warning.find(part), std::string::npos) << r.warning;
    EXPECT_TRUE(r.warning.ends_with(" Save anyway?")) << r.warning;
    EXPECT_EQ(r.warning.find("Save anyway?"), r.warning.rfind("Save anyway?")) << r.warning;
    EXPECT_EQ(r.warning.find("secret"), std::string::npos) << r.warning;
  }
}

TEST_F(SettingsValuesTest, SaveRulesForTextFields) {
  SettingsFields f = initial_fields(defaults());
  struct Case {
    std::string SettingsFields::*field;
    std::string typed;
    const char* key;
    std::string written;
  };
  const std::vector<Case> cases = {
      {&SettingsFields::var_api_url, " http://h:8000/// ", "api_url",
       "http://h:8000/api/series4/heartbeat"},
      {&SettingsFields::var_api_url, "   ", "api_url", ""},
      {&SettingsFields::var_qmr_url, "http://q:8200//", "qmr_url", "http://q:8200"},
      {&SettingsFields::var_mirror_api_url, "http://m:8001/", "mirror_api_url",
       "http://m:8001/api/series4/heartbeat"},
      {&SettingsFields::var_mirror_api_url, "", "mirror_api_url", ""},
      {&SettingsFields::var_mirror_qmr_url, " http://m:8200/ ", "mirror_qmr_url", "http://m:8200"},
      {&SettingsFields::var_source_id, "Defaults to hostname (PC-7)", "source_id", ""},
      {&SettingsFields::var_source_id, "  Defaults to hostname, please", "source_id", ""},
      {&SettingsFields::var_source_id, " quarry-7 ", "source_id", "quarry-7"},
      {&SettingsFields::var_source_type, " ", "source_type", "varnock_agent"},
      {&SettingsFields::var_local_timezone, "", "local_timezone", "America/New_York"},
      {&SettingsFields::var_local_timezone, std::string(kTimezoneHint), "local_timezone",
       "America/New_York"},
      {&SettingsFields::var_local_timezone, "\u00a0Europe/Oslo\u3000", "local_timezone",
       "Europe/Oslo"},
      {&SettingsFields::var_thordata_path, "", "thordata_path", ""},
      {&SettingsFields::var_update_url, " http://u/ ", "update_url", "http://u/"},
  };
  for (const Case& c : cases) {
    SettingsFields g = f;
    g.*c.field = c.typed;
    const SaveValuesResult r = validate_and_map(g);
    ASSERT_TRUE(r.values) << r.error;
    EXPECT_EQ((*r.values)[c.key], c.written) << c.key << " typed as '" << c.typed << "'";
  }
}

TEST_F(SettingsValuesTest, BooleanAndChoiceRules) {
  const std::vector<std::pair<ordered_json, bool>> booleans = {
      {true, true},     {false, false},
      {"yes", true},    {"YeS", true},
      {"TRUE", true},   {"1", true},
      {1, true},        {"on", false},
      {" yes", false},  {1.0, false},
      {2, false},       {nullptr, false},
      {"false", false}, {ordered_json::array(), false},
  };
  for (const auto& [value, ticked] : booleans) {
    EXPECT_EQ(field_boolean(value), ticked) << value.dump();
  }
  write_file(config_,
             R"({"enable_logging": "no", "qmr_forward_enabled": "Yes", "qmr_url": "http://q"})");
  const SettingsValues saved = round_trip(read_file(config_));
  EXPECT_EQ(saved["enable_logging"], false);
  EXPECT_EQ(saved["qmr_forward_enabled"], true);

  EXPECT_EQ(field_choice("URL"), "url");
  EXPECT_EQ(field_choice("Disabled"), "disabled");
  EXPECT_EQ(field_choice(" url"), "gitea");
  EXPECT_EQ(field_choice(5), "gitea");
  EXPECT_EQ(round_trip(R"({"update_source": "ftp"})")["update_source"], "gitea");
  EXPECT_EQ(round_trip(R"({"update_source": "URL", "update_url": "http://u"})")["update_source"],
            "url");
}

TEST_F(SettingsValuesTest, TextRuleKeepsFractionsSoTheyFailTheCheck) {
  EXPECT_EQ(field_text(45), "45");
  EXPECT_EQ(field_text(300.0), "300.0");
  EXPECT_EQ(field_text(nullptr), "");
  EXPECT_EQ(field_text("C:\\x"), "C:\\x");
  write_file(config_, R"({"scan_interval": 300.0})");
  const SaveValuesResult r = validate_and_map(initial_fields(load_settings_values(config_)));
  EXPECT_EQ(r.error, "Scan Interval must be an integer (got: '300.0').");
}

TEST(IntCheck, AcceptsSignedDigitStringsAndReportsTheRest) {
  struct Case {
    std::string text;
    int64_t min_val;
    std::optional<int64_t> value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {" 045 ", 10, 45, ""},
      {"+45", 10, 45, ""},
      {"\t60\n", 10, 60, ""},
      {"0", 0, 0, ""},
      {"0", 1, std::nullopt, "X must be between 1 and 3600 (got 0)."},
      {"5", 10, std::nullopt, "X must be between 10 and 3600 (got 5)."},
      {"-0003", 10, std::nullopt, "X must be between 10 and 3600 (got -3)."},
      {"+0004000", 10, std::nullopt, "X must be between 10 and 3600 (got 4000)."},
      {"-0", 10, std::nullopt, "X must be between 10 and 3600 (got 0)."},
      {"123456789012345678901234567890", 10, std::nullopt,
       "X must be between 10 and 3600 (got 123456789012345678901234567890)."},
      {"-9223372036854775809", 10, std::nullopt,
       "X must be between 10 and 3600 (got -9223372036854775809)."},
      {"4.5", 10, std::nullopt, "X must be an integer (got: '4.5')."},
      {"  ", 10, std::nullopt, "X must be an integer (got: '')."},
      {"12a", 10, std::nullopt, "X must be an integer (got: '12a')."},
      {"+", 10, std::nullopt, "X must be an integer (got: '+')."},
      {"1 2", 10, std::nullopt, "X must be an integer (got: '1 2')."},
      {"it's", 10, std::nullopt, "X must be an integer (got: 'it\\'s')."},
      {"a\\b\n", 10, std::nullopt, "X must be an integer (got: 'a\\\\b')."},
  };
  for (const Case& c : cases) {
    const IntCheckResult r = check_int(c.text, "X", c.min_val, 3600);
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.error, c.error) << c.text;
  }
}

TEST_F(SettingsValuesTest, ChecksRunInOrderAndOnlyTheFirstFailureIsReported) {
  SettingsFields f = initial_fields(defaults());
  f.var_qmr_max_age_days = "0";
  f.var_scan_interval = "5";
  EXPECT_EQ(validate_and_map(f).error, "Scan Interval must be between 10 and 3600 (got 5).");
  f.var_scan_interval = "10";
  EXPECT_EQ(validate_and_map(f).error, "Max Event Age (days) must be between 1 and 3650 (got 0).");
  f.var_qmr_max_age_days = "3650";
  f.var_qmr_grace = "0";  // the one check whose range holds 0
  const SaveValuesResult r = validate_and_map(f);
  ASSERT_TRUE(r.values) << r.error;
  EXPECT_EQ((*r.values)["qmr_missing_report_grace_seconds"], 0);
  EXPECT_EQ((*r.values)["scan_interval"], 10);

  // Every check's name and bounds, as the messages show them.
  const std::vector<std::string> expected = {
      "API Interval must be between 30 and 3600 (got -1).",
      "Scan Interval must be between 10 and 3600 (got -1).",
      "Log Retention Days must be between 1 and 365 (got -1).",
      "Forward Interval must be between 30 and 3600 (got -1).",
      "Quiescence must be between 1 and 60 (got -1).",
      "Missing-Report Grace must be between 0 and 3600 (got -1).",
      "HTTP Timeout must be between 5 and 300 (got -1).",
      "Max Forwards Per Pass must be between 1 and 5000 (got -1).",
      "Max Event Age (days) must be between 1 and 3650 (got -1).",
  };
  SettingsFields all_bad = initial_fields(defaults());
  for (const IntCheck& c : kIntChecks) all_bad.*c.field = "-1";
  for (size_t i = 0; i < kIntChecks.size(); ++i) {
    EXPECT_EQ(validate_and_map(all_bad).error, expected[i]);
    all_bad.*kIntChecks[i].field = std::to_string(kIntChecks[i].max_val);
  }
  EXPECT_TRUE(validate_and_map(all_bad).values);
}

TEST_F(SettingsValuesTest, SaveCreatesMissingFoldersAndReplacesTheFileWhole) {
  const std::string deep = dir_.sub("a/b/c/config.json");
  SettingsValues v = ordered_json::object();
  v["k"] = "\u00e9\U0001F600/";
  ASSERT_TRUE(save_settings_values(deep, v).saved());
  EXPECT_EQ(read_file(deep), "{\r\n  \"k\": \"\\u00e9\\ud83d\\ude00/\"\r\n}");

  write_file(config_, std::string(4096, 'x'));
  v["k"] = 1;
  ASSERT_TRUE(save_settings_values(config_, v).saved());
  EXPECT_EQ(read_file(config_), "{\r\n  \"k\": 1\r\n}");
  // Nothing but the file is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(config_).parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsValuesTest, SaveWritesThroughALinkAndKeepsTheFilesPermissions) {
  // A configuration that holds server passwords is often readable by its owner only.
  const std::string target = dir_.sub("private/config.json");
  write_file(target, "{}");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(fs::path(config_).parent_path());
  fs::create_symlink(target, config_);
  SettingsValues v = ordered_json::object();
  v["k"] = 1;
  ASSERT_TRUE(save_settings_values(config_, v).saved());
  ASSERT_TRUE(fs::is_symlink(config_));
  EXPECT_EQ(read_file(target), "{\r\n  \"k\": 1\r\n}");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(target).parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);

  // A new file gets the permissions any new file gets, not those of a leftover temporary file.
  const std::string fresh = dir_.sub("fresh/config.json");
  write_file(fresh + ".tmp", "left by a crash");
  fs::permissions(fresh + ".tmp", fs::perms::owner_read);
  write_file(dir_.sub("fresh/probe"), "");
  ASSERT_TRUE(save_settings_values(fresh, v).saved());
  EXPECT_EQ(fs::status(fresh).permissions(), fs::status(dir_.sub("fresh/probe")).permissions());
  EXPECT_FALSE(fs::exists(fresh + ".tmp"));
}

TEST_F(SettingsValuesTest, SaveFailuresCarryTheSystemsDescription) {
  // A parent that is a regular file: the folder cannot be made.
  write_file(dir_.sub("plain"), "x");
  const ConfigSaveStatus under_file =
      save_settings_values(dir_.sub("plain/sub/config.json"), defaults());
  ASSERT_FALSE(under_file.saved());
  // The system's words: POSIX names the file in the way, Windows the path it cannot find.
  EXPECT_TRUE(under_file.error().find("Not a directory") != std::string::npos ||
              under_file.error().find("Path not found") != std::string::npos)
      << under_file.error();

  // A folder where the file should be: nothing replaces it and no temporary file stays.
  fs::create_directories(config_);
  const ConfigSaveStatus onto_folder = save_settings_values(config_, defaults());
  ASSERT_FALSE(onto_folder.saved());
  EXPECT_NE(onto_folder.error().find(config_), std::string::npos) << onto_folder.error();
  EXPECT_TRUE(fs::is_directory(config_));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(config_).parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(TestButtonRules, AddressAndStatusTexts) {
  EXPECT_EQ(health_url(" http://h:8000/// "), "http://h:8000/health");
  EXPECT_EQ(health_url(" "), std::nullopt);
  const HttpRequest req = health_request("http://h/health");
  EXPECT_EQ(req.method, "GET");
  EXPECT_TRUE(req.body.empty() && req.headers.empty());
  EXPECT_EQ(req.timeout_seconds, 5.0);
  EXPECT_TRUE(req.follow_redirects);

  auto response = [](int status, std::string reason) {
    return HttpResult(HttpResponse{status, std::move(reason), {}, {}});
  };
  auto failure = [](HttpFailureKind kind, std::string description) {
    return HttpResult(HttpFailure{kind, std::move(description)});
  };
  const std::string long_reason = "Couldn't connect to server: Connection refused";
  // The status line keeps to its width; the tooltip has the whole reason.
  EXPECT_EQ(test_status(failure(HttpFailureKind::ConnectOrSend, long_reason)).full_text,
            "Failed: " + long_reason);
  EXPECT_EQ(test_status(failure(HttpFailureKind::Receive, long_reason)).full_text,
            "Error: " + long_reason);
  EXPECT_EQ(test_status(response(200, "OK")).full_text, "Connected!");
  // Each result with the status text and its colour.
  const std::vector<std::pair<HttpResult, std::pair<std::string, std::string>>> cases = {
      {response(200, "OK"), {"Connected!", "green"}},
      {response(204, "No Content"), {"HTTP 204", "orange"}},
      {response(404, "Not Found"), {"Failed: Not Found", "red"}},
      {response(503, ""), {"Failed: HTTP 503", "red"}},
      {failure(HttpFailureKind::ConnectOrSend, long_reason),
       {"Failed: " + long_reason.substr(0, 30), "red"}},
      {failure(HttpFailureKind::Receive, "Timeout was reached"),
       {"Error: Timeout was reached", "red"}},
  };
  for (const auto& [result, status] : cases) {
    const TestStatus got = test_status(result);
    EXPECT_EQ(got.text, status.first);
    EXPECT_EQ(got.colour, status.second);
  }
}

TEST(ChooserStart, FolderAndFileOfTheField) {
  const ChooserStart empty = chooser_start("", "varnock.log", "/");
  EXPECT_EQ(empty.folder, "/");
  EXPECT_EQ(empty.file, "varnock.log");
  const std::string full = join_path(join_path("/data", "logs"), "agent.log");
  const ChooserStart given = chooser_start(full, "varnock.log", "/");
  EXPECT_EQ(given.folder, join_path("/data", "logs"));
  EXPECT_EQ(given.file, "agent.log");
  const ChooserStart bare = chooser_start("agent.log", "varnock.log", "/");
  EXPECT_EQ(bare.folder, "");  // the chooser's own default folder
  EXPECT_EQ(bare.file, "agent.log");
}

TEST(CentredOrigin, FloorsTowardMinusInfinity) {
  const WindowOrigin fits = centred_origin(800, 601, 1920, 1080);
  EXPECT_EQ(fits.x, 560);
  EXPECT_EQ(fits.y, 239);
  const WindowOrigin larger = centred_origin(2001, 1100, 1920, 1080);
  EXPECT_EQ(larger.x, -41);
  EXPECT_EQ(larger.y, -10);
}

}  // namespace
}  // namespace varnock
