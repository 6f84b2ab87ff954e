// The Windows settings window (varnock-settings.exe under Wine, in a virtual display) beside the
// Linux one on the same input files: each program opens the file, presses its own Save button
// through the real window (--save-as-shown) and exits; the two files written must be the same
// bytes. Runs when scripts/test has built the Windows programs (VARNOCK_WINDOWS_BIN_DIR) and made
// a Wine prefix (WINEPREFIX).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/paths.h"
#include "process.h"
#include "temp_dir.h"
#include "wine.h"
#include "x_display.h"

namespace varnock {

using test::wine_path;
namespace {

using std::chrono::seconds;

// The default log path comes from LOCALAPPDATA, which Wine sets from its prefix.
std::string without_default_log_path(const std::string& saved) {
  // Only a log_file value that contains agent_logs and ends in varnock.log becomes "<default>", so
  // the two programs' default paths compare equal though each comes from its own LOCALAPPDATA
  // (Wine's prefix on one side, the test's "local" folder on the other).
  return std::regex_replace(saved,
                            std::regex("\"log_file\": \"[^\"]*agent_logs[^\"]*varnock\\.log\""),
                            "\"log_file\": \"<default>\"");
}

// One input run by both programs; name is also the subfolder under windows/ and linux/ that holds
// its config.json.
struct SaveCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file at the path
  // Passes --wizard to both programs; of the cases below only no_file sets it.
  bool wizard = false;
};

// Each file text is written to disk as it stands, so every escape in these literals reaches both
// programs in the same bytes.
const SaveCase kCases[] = {
    {"no_file", std::nullopt, true},
    {"full",
     R"({
  "thordata_path": "D:\\Seismo\\THORDATA",
  "scan_interval": 45,
  "api_url": "http://10.1.2.3:8000/api/series4/heartbeat",
  "api_timeout": 5,
  "api_interval": 120,
  "source_id": "QUARRY-7",
  "source_type": "varnock_agent",
  "local_timezone": "America/Chicago",
  "enable_logging": false,
  "log_file": "D:\\Logs\\varnock.log",
  "log_retention_days": 14,
  "update_source": "url",
  "update_url": "http://10.1.2.3:9000/updates",
  "qmr_forward_enabled": true,
  "qmr_url": "http://10.1.2.3:8200",
  "qmr_forward_interval": 90,
  "qmr_quiescence_seconds": 7,
  "qmr_missing_report_grace_seconds": 0,
  "qmr_http_timeout": 30,
  "qmr_state_file": "D:\\State\\fwd.json",
  "qmr_max_forwards_per_pass": 250,
  "qmr_max_event_age_days": 30,
  "mirror_api_url": "http://10.9.9.9:8001/api/series4/heartbeat",
  "mirror_qmr_url": "http://10.9.9.9:8200/",
  "mirror_qmr_state_file": "D:\\State\\mirror.json"
})"},
    {"unknown_keys",
     R"({"debug": true, "station_notes": ["a", 1], "api_timeout": 10, "scan_interval": 120,
  "update_source": "disabled", "update_url": "http://kept.example/updates"})"},
    {"odd_values",
     R"({"api_interval": " 045 ", "scan_interval": "+60", "log_retention_days": "0007",
  "enable_logging": "YES", "qmr_forward_enabled": 1, "update_source": "URL",
  "api_url": "http://h.example:8000/other//", "source_id": 42, "source_type": null,
  "thordata_path": ["a", 1], "local_timezone": "", "qmr_url": "http://q.example:8200///",
  "update_url": "  http://u.example/  ", "mirror_api_url": "http://m.example:8001///",
  "qmr_state_file": {"x": true}})"},
    {"non_ascii",
     "{\"thordata_path\": \"D:\\\\Donn\xc3\xa9"
     "es\\\\Carri\xc3\xa8re N\xc3\xb6rth\", "
     "\"source_id\": \"\xe6\x8e\xa1\xe7\x9f\xb3\xe5\xa0\xb4-01 \xf0\x9f\x98\x80\", "
     "\"log_file\": \"C:\\\\\xc3\x85rhus\\\\v.log\", \"update_url\": \"http://h\\u00f8st/\"}"},
    {"byte_order_mark", "\xef\xbb\xbf{\"scan_interval\": 99}"},
};

class SettingsSameBytes : public ::testing::Test {
 protected:
  // Skips rather than fails when the Wine setup or an X display is missing.
  void SetUp() override {
    const auto wine = test::wine_setup();
    if (!wine) GTEST_SKIP() << test::kNoWineSetup;
    // The display member is built with the fixture, so by here it has either a display name or a
    // reason in why().
    if (x_.display().empty()) GTEST_SKIP() << "no X display: " << x_.why();
    // The programs must draw on this test's display, not on the desktop of an earlier session.
    test::end_wine_session();
    // Only the Windows side needs the prefix setup; its bin_dir holds the cross-built settings
    // program.
    windows_exe_ = join_path(wine->bin_dir, "varnock-settings.exe");
  }

  // The config path is translated with wine_path, and DISPLAY points at this test's display so the
  // real window is drawn there.
  std::unique_ptr<test::Process> start_windows(const std::string& config, bool wizard = false) {
    test::ProcessOptions o;
    o.args = {windows_exe_, "--save-as-shown"};
    // --wizard goes between --save-as-shown and the file path, the same order start_linux uses.
    if (wizard) o.args.push_back("--wizard");
    o.args.push_back(wine_path(config));
    o.env = {{"DISPLAY", x_.display()}};
    return std::make_unique<test::Process>("/usr/bin/wine", o);
  }

  // The Linux program draws offscreen, and LOCALAPPDATA points into this test's folder, so its
  // default log path is made under dir_.
  std::unique_ptr<test::Process> start_linux(const std::string& config, bool wizard = false) {
    test::ProcessOptions o;
    o.args = {"--save-as-shown"};
    if (wizard) o.args.push_back("--wizard");
    o.args.push_back(config);
    o.env = {{"QT_QPA_PLATFORM", "offscreen"}, {"LOCALAPPDATA", dir_.sub("local")}};
    return std::make_unique<test::Process>(test::built_program("varnock-settings"), o);
  }

  // Waits up to 120 seconds; a run still going is killed, and that or an end by signal gives -1,
  // which fails the ASSERT_EQ against 0 or 1 with the output attached.
  static int exit_code(test::Process& p) {
    const auto status = p.wait(seconds(120));
    if (!status) {
      p.kill();
      return -1;
    }
    return status->exited ? status->code : -1;
  }

  test::XDisplay x_;
  test::TempDir dir_;
  std::string windows_exe_;
};

// All Windows runs start before any Linux run, and results are read in kCases order only
// afterwards: windows[i] and linux_runs[i] are the same case.
TEST_F(SettingsSameBytes, SaveWritesTheSameFileOnWindowsAndLinux) {
  // Every Wine start costs seconds: the Windows runs go side by side.
  std::vector<std::unique_ptr<test::Process>> windows;
  std::vector<std::unique_ptr<test::Process>> linux_runs;
  for (const SaveCase& c : kCases) {
    for (const char* side : {"windows", "linux"}) {
      // For a no_file case nothing is written here, so each program starts with no config.json at
      // its path.
      const std::string path = join_path(dir_.sub(std::string(side) + "/" + c.name), "config.json");
      if (c.file) test::write_file(path, *c.file);
    }
    windows.push_back(start_windows(
        join_path(dir_.sub(std::string("windows/") + c.name), "config.json"), c.wizard));
  }
  for (const SaveCase& c : kCases) {
    linux_runs.push_back(
        start_linux(join_path(dir_.sub(std::string("linux/") + c.name), "config.json"), c.wizard));
  }
  // Both programs of a case must exit 0 before their files are read; a failure stops the test at
  // that case.
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const SaveCase& c = kCases[i];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(exit_code(*windows[i]), 0) << windows[i]->stdout_text() << windows[i]->stderr_text();
    ASSERT_EQ(exit_code(*linux_runs[i]), 0)
        << linux_runs[i]->stdout_text() << linux_runs[i]->stderr_text();
    const std::string on_windows =
        test::read_file(join_path(dir_.sub(std::string("windows/") + c.name), "config.json"));
    const std::string on_linux =
        test::read_file(join_path(dir_.sub(std::string("linux/") + c.name), "config.json"));
    // Each saved Windows file must hold CRLF line ends and the mirror_qmr_state_file key with a
    // two-space indent, even for inputs that never named that key.
    EXPECT_NE(on_windows.find("\r\n  \"mirror_qmr_state_file\""), std::string::npos) << on_windows;
    // Only an input that names log_file keeps the same path on both sides; otherwise each program
    // writes its own default, which on Windows must lie under Varnock\agent_logs and is masked
    // before the comparison.
    if (c.file && c.file->find("log_file") != std::string::npos) {
      EXPECT_EQ(on_windows, on_linux);
    } else {
      EXPECT_NE(on_windows.find("\\\\Varnock\\\\agent_logs\\\\varnock.log\""), std::string::npos)
          << on_windows;
      EXPECT_EQ(without_default_log_path(on_windows), without_default_log_path(on_linux));
    }
  }
}

// Runs under Wine only: each refused input must end with status 1, say why on stdout and leave its
// file untouched.
TEST_F(SettingsSameBytes, AFailedSaveOnWindowsWritesNothingAndSaysWhy) {
  struct Refused {
    std::string file;
    std::string message;
  };
  // Each message is matched as a substring of stdout and names the value that was refused.
  const std::vector<Refused> refused = {
      {R"({"scan_interval": 5})",
       "Validation Error: Scan Interval must be between 10 and 3600 (got 5)."},
      {R"({"api_interval": 60, "qmr_quiescence_seconds": "4.5", "qmr_http_timeout": 1})",
       "Validation Error: Quiescence must be an integer (got: '4.5')."},
      {R"({"api_url": "10.1.2.3:8000/api/series4/heartbeat"})",
       "Validation Error: Corvane URL must be an address beginning with http:// or https:// "
       "(got: '10.1.2.3:8000')."},
      {R"({"qmr_forward_enabled": true, "qmr_url": ""})",
       "Validation Error: QMR URL is needed when QMR forwarding is enabled."},
      {R"({"local_timezone": "America/NewYork"})",
       "Validation Error: Local Timezone 'America/NewYork' is not a known time zone. Did you "
       "mean America/New_York?"},
  };
  std::vector<std::unique_ptr<test::Process>> runs;
  for (size_t i = 0; i < refused.size(); ++i) {
    // Each input gets its own folder refused<i>; the checking loop rebuilds the same path from the
    // same index.
    const std::string path = join_path(dir_.sub("refused" + std::to_string(i)), "config.json");
    test::write_file(path, refused[i].file);
    runs.push_back(start_windows(path));
  }
  // A folder of the file's name stands where the file would go.
  const std::string blocked = dir_.sub("blocked/config.json");
  std::filesystem::create_directories(blocked);
  // Pushed last, so runs.back() is this run while runs[0] to runs[refused.size() - 1] follow
  // refused.
  runs.push_back(start_windows(blocked));

  for (size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(exit_code(*runs[i]), 1);
    EXPECT_NE(runs[i]->stdout_text().find(refused[i].message), std::string::npos)
        << runs[i]->stdout_text() << runs[i]->stderr_text();
    // Compared byte for byte with what was written: a refused save must neither rewrite nor
    // reformat the file.
    EXPECT_EQ(test::read_file(join_path(dir_.sub("refused" + std::to_string(i)), "config.json")),
              refused[i].file);
  }
  EXPECT_EQ(exit_code(*runs.back()), 1);
  EXPECT_NE(runs.back()->stdout_text().find("Save Error: Could not write config.json:"),
            std::string::npos)
      << runs.back()->stdout_text() << runs.back()->stderr_text();
  // The blocking folder must still stand after the failed save.
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
}

}  // namespace
}  // namespace varnock
