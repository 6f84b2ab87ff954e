#include "diagnostics/diagnostics_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/paths.h"
#include "env_guard.h"
#include "platform/platform.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

TEST(MaskSettings, HidesEverySecretAndKeepsTheRest) {
  struct Case {
    const char* name;
    ordered_json in;
    ordered_json want;
  };
  const Case cases[] = {
      {"password in a URL",
       {{"api_url", "https://ops:Hunter2pw@backend.example:8443/api/series4/heartbeat"}},
       {{"api_url", "https://ops:***@backend.example:8443/api/series4/heartbeat"}}},
      {"user without password stays",
       {{"qmr_url", "http://ops@qmr.example/"}},
       {{"qmr_url", "http://ops@qmr.example/"}}},
      {"proxy without scheme",
       {{"proxy", "proxyuser:Pr0xyPass@proxy.example:3128"}},
       {{"proxy", "proxyuser:***@proxy.example:3128"}}},
      {"secret-looking names, any case, nested",
       {{"API_Token", "abc123"},
        {"proxy", {{"user", "u"}, {"password", "Pr0xyPass"}}},
        {"client_secret", 12345},
        {"signing_key", {"k1", "k2"}}},
       {{"API_Token", "***"},
        {"proxy", {{"user", "u"}, {"password", "***"}}},
        {"client_secret", "***"},
        {"signing_key", {"***", "***"}}}},
      {"an empty secret stays visibly empty",
       {{"password", ""}, {"token", nullptr}},
       {{"password", ""}, {"token", nullptr}}},
      {"paths and numbers untouched",
       {{"thordata_path", "C:\\THORDATA"}, {"scan_interval", 60}, {"enable_logging", true}},
       {{"thordata_path", "C:\\THORDATA"}, {"scan_interval", 60}, {"enable_logging", true}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask_settings(c.in), c.want) << c.name;
  }
}

TEST(MaskSettings, SecretsListNamesWhatWasHidden) {
  const ordered_json cfg = {{"api_url", "https://ops:Hunter2pw@backend.example/hb"},
                            {"proxy", "u:Pr0xyPass@proxy.example:3128"},
                            {"auth_token", "tok-998877"},
                            {"password", ""}};
  std::vector<std::string> secrets = settings_secrets(cfg);
  std::sort(secrets.begin(), secrets.end());
  EXPECT_EQ(secrets, (std::vector<std::string>{"Hunter2pw", "Pr0xyPass", "tok-998877"}));
}

TEST(MaskUrlPasswords, FreeTextKeepsItsWordsAndLosesPasswords) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"heartbeat to https://a:pw1@h/x failed; mirror http://b:pw2@m:80 ok",
       "heartbeat to https://a:***@h/x failed; mirror http://b:***@m:80 ok"},
      {"'http://u:p@h'", "'http://u:***@h'"},
      {"no URL here: user:pass@host", "no URL here: user:pass@host"},
      {"http://host/path?to=a@b", "http://host/path?to=a@b"},
      {"http://u:p:q@h/", "http://u:***@h/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mask_url_passwords(c.in), c.want) << c.in;
}

TEST(ReadTailLines, ReadsTheEndWithinItsBounds) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    size_t max_lines;
    size_t max_chars;
    size_t window;
    std::vector<std::string> want;
    bool window_cut;
  };
  const std::string long_line(30, 'x');
  const Case cases[] = {
      {"fewer lines than asked", "a\r\nb\r\n", 5, 100, 1000, {"a", "b"}, false},
      {"the last n, mixed line ends", "1\n2\r\n3\r4\n", 2, 100, 1000, {"3", "4"}, false},
      {"last line without a line end", "a\nb", 5, 100, 1000, {"a", "b"}, false},
      {"empty file", "", 5, 100, 1000, {}, false},
      {"a long line is cut with a note",
       long_line + "\n",
       5,
       10,
       1000,
       {std::string(10, 'x') + "\u2026 [20 more characters]"},
       false},
      {"the window drops the line it cuts",
       "first line\nsecond\nthird\n",
       5,
       100,
       13,
       {"third"},
       true},
      {"invalid UTF-8 is replaced", "ok\n\xff\xfe\n", 5, 100, 1000, {"ok", "\uFFFD\uFFFD"}, false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.sub(std::string("log-") + std::to_string(&c - cases));
    test::write_file(path, c.content);
    const TailLines tail = read_tail_lines(path, c.max_lines, c.max_chars, c.window);
    EXPECT_EQ(tail.error, "") << c.name;
    EXPECT_EQ(tail.lines, c.want) << c.name;
    EXPECT_EQ(tail.window_cut, c.window_cut) << c.name;
    EXPECT_EQ(tail.file_bytes, c.content.size()) << c.name;
  }
  EXPECT_NE(read_tail_lines(dir.sub("missing"), 5, 100, 1000).error, "");
  EXPECT_NE(read_tail_lines(dir.str(), 5, 100, 1000).error, "");
}

// The whole document from files alone (no server is set, so the check asks none).
TEST(DiagnosticsText, HoldsTheSectionsAndNoSecret) {
  test::TempDir dir;
  const std::string log_file = join_path(dir.sub("logs"), "varnock.log");
  std::string log;
  for (int i = 1; i <= 3000; ++i)
    log += "2026-01-01T00:00:00+00:00 line " + std::to_string(i) + "\r\n";
  log += "2026-01-01T00:00:01+00:00 [qmr] sent to http://ops:S3cretPw@qmr.example/ failed\r\n";
  test::write_file(log_file, log);
  test::write_file(log_file + ".2025-12-31", "old\r\n");
  // A forward state with two entries, one more in its journal, and a hold beside it.
  const std::string state = join_path(dir.sub("logs"), "varnock_forwarded.json");
  test::write_file(
      state,
      "{\r\n  \"forwarded\": {\r\n"
      "    \"" +
          std::string(64, 'a') +
          "\": {\"filename\": \"A.IDFW\", "
          "\"forwarded_at\": \"2026-01-02T10:00:00Z\", \"had_report\": true, \"size\": 1},\r\n"
          "    \"" +
          std::string(64, 'b') +
          "\": {\"filename\": \"B.IDFW\", "
          "\"forwarded_at\": \"2026-01-03T10:00:00Z\", \"had_report\": true, \"size\": 1}\r\n"
          "  },\r\n  \"version\": 1\r\n}");
  const ordered_json cfg = {{"thordata_path", dir.sub("THORDATA")},
                            {"log_file", log_file},
                            {"local_timezone", "UTC"},
                            {"update_source", "disabled"},
                            {"qmr_forward_enabled", true},
                            {"qmr_url", "http://ops:S3cretPw@127.0.0.1:9/"},
                            {"proxy_password", "Pr0xyPass"}};
  const std::string config_path = join_path(dir.sub("Varnock"), "config.json");
  test::write_file(config_path, cfg.dump(2));

  DiagnosticsOptions options;
  options.config_path = config_path;
  StatusRecord status;
  status.set(kQmrPausedKey, "forward state " + state + " cannot be read: Is a directory");
  options.status = &status;
  const std::string text = diagnostics_text(options);

  for (const std::string& want : std::vector<std::string>{
           "Version, platform and system", "Check report", "Exit code: ", "Status",
           "\"qmr_url\": \"http://ops:***@127.0.0.1:9/\"", "\"proxy_password\": \"***\"",
           "line 3000", "varnock.log.2025-12-31", "Setup log", "Primary forward state: " + state,
           "2 entries", "last forwarded: 2026-01-03T10:00:00Z", "PAUSED: forward state",
           "Free space", "Proxy:", "Clock:"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
  // The last 1,000 lines and no more.
  EXPECT_NE(text.find(" line 2002\n"), std::string::npos);
  EXPECT_EQ(text.find(" line 2001\n"), std::string::npos);
  EXPECT_EQ(text.find("S3cretPw"), std::string::npos);
  EXPECT_EQ(text.find("Pr0xyPass"), std::string::npos);
  EXPECT_LE(text.size(), kDiagnosticsMaxBytes);
}

TEST(DiagnosticsText, StaysUnderItsBoundWithHugeLogLines) {
  test::TempDir dir;
  const std::string log_file = dir.sub("varnock.log");
  {
    std::string big;
    for (int i = 0; i < 2000; ++i) big += std::string(20000, 'y') + "\n";
    test::write_file(log_file, big);
  }
  const std::string config_path = dir.sub("config.json");
  test::write_file(config_path,
                   ordered_json({{"log_file", log_file}, {"update_source", "disabled"}}).dump());
  DiagnosticsOptions options;
  options.config_path = config_path;
  const std::string text = diagnostics_text(options);
  EXPECT_LE(text.size(), kDiagnosticsMaxBytes);
  EXPECT_NE(text.find("more characters]"), std::string::npos);
}

TEST(DiagnosticsText, ConfigThatIsNoJsonKeepsItsPasswordsHidden) {
  test::TempDir dir;
  const std::string config_path = dir.sub("config.json");
  test::write_file(config_path,
                   "{\"api_url\": \"http://u:Hunter2pw@h/x\",\n \"password\": \"Zeta99\",\n oops");
  DiagnosticsOptions options;
  options.config_path = config_path;
  const std::string text = diagnostics_text(options);
  EXPECT_NE(text.find("Not valid JSON"), std::string::npos);
  EXPECT_NE(text.find("http://u:***@h/x"), std::string::npos);
  EXPECT_EQ(text.find("Hunter2pw"), std::string::npos);
  EXPECT_EQ(text.find("Zeta99"), std::string::npos);
}

TEST(SaveDiagnostics, WritesTheFileOrSaysWhyNot) {
  test::TempDir dir;
  const std::string config_path = dir.sub("config.json");
  test::write_file(config_path, R"({"update_source": "disabled"})");
  DiagnosticsOptions options;
  options.config_path = config_path;
  const DiagnosticsSaved saved = save_diagnostics(dir.sub("out/d.txt"), options);
  EXPECT_TRUE(saved.written) << saved.error;
  EXPECT_NE(test::read_file(dir.sub("out/d.txt")).find("Varnock diagnostics"), std::string::npos);

  // A folder where the file should go.
  std::filesystem::create_directories(dir.sub("taken"));
  const DiagnosticsSaved refused = save_diagnostics(dir.sub("taken"), options);
  EXPECT_FALSE(refused.written);
  EXPECT_NE(refused.error.find("cannot write"), std::string::npos) << refused.error;
}

TEST(DefaultDiagnosticsPath, IsADatedNameInTheDocumentsFolder) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("XDG_DOCUMENTS_DIR", dir.str());
  const std::string path = default_diagnostics_path(std::chrono::system_clock::now());
  EXPECT_EQ(folder_part(path), platform::documents_folder());
  // Windows asks the shell for its Documents folder instead.
  if (!platform::windows_host()) {
    EXPECT_EQ(platform::documents_folder(), dir.str());
  }
  const std::string name = final_component(path);
  ASSERT_EQ(name.size(), std::string("varnock-diagnostics-YYYYMMDD-HHMMSS.txt").size()) << name;
  EXPECT_EQ(name.rfind("varnock-diagnostics-2", 0), 0u) << name;
  EXPECT_EQ(name[28], '-') << name;
}

}  // namespace
}  // namespace varnock
