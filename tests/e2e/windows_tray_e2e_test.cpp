// The Windows tray program varnock.exe (cross-built, run under Wine) in a virtual display with
// trayer as the notification area and the reference server as backend: its icon turns "ok", a
// second copy ends at once, and both Exit from its menu and WM_CLOSE to its window end it with
// status 0; the tray and a console agent beside it rotate the log they share once. What the icon
// shows is read from its probe file (VARNOCK_TRAY_PROBE). Runs when scripts/test has built the
// Windows programs (VARNOCK_WINDOWS_BIN_DIR) and made a Wine prefix (WINEPREFIX).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/times.h"
#include "loopback_server.h"
#include "process.h"
#include "temp_dir.h"
#include "text_search.h"
#include "tray/tray_start.h"
#include "tray_probe.h"
#include "wine.h"
#include "x_display.h"

namespace varnock {

using test::wine_path;
namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;

using test::count_of;

// The centre of the tray icon: the small window Wine docks into trayer's strip at the top of the
// screen (Wine does not tell the program where its icon is).
std::optional<std::pair<int, int>> icon_centre(const test::XDisplay& x) {
  const auto shell =
      x.xdotool({"search", "--classname", ".", "getwindowgeometry", "--shell", "%@"});
  if (!shell) return std::nullopt;
  std::map<std::string, int> fields;
  std::optional<std::pair<int, int>> found;
  auto consider = [&] {
    const int w = fields["WIDTH"], h = fields["HEIGHT"];
    if (w >= 16 && w <= 48 && h >= 16 && h <= 48 && fields["Y"] < 40) {
      found = std::pair{fields["X"] + w / 2, fields["Y"] + h / 2};
    }
    fields.clear();
  };
  std::istringstream lines(*shell);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    if (key == "WINDOW" && !fields.empty()) consider();
    if (key != "WINDOW" && key != "SCREEN") fields[key] = std::stoi(line.substr(eq + 1));
    if (key == "WINDOW") fields["WINDOW"] = 1;
  }
  if (!fields.empty()) consider();
  return found;
}

// One test: its steps share the Wine user's configuration folder and the per-user lock.
class WindowsTrayUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto wine = test::wine_setup();
    if (!wine) GTEST_SKIP() << test::kNoWineSetup;
    tray_exe_ = join_path(wine->bin_dir, "varnock.exe");
    config_dir_ = wine->local_app_data() + "/Varnock";
    std::filesystem::remove_all(config_dir_);
    // The desktop that hosts the notification area belongs to the prefix's running Wine session:
    // wait for the one of an earlier test to end, so that a fresh one starts on this display.
    test::end_wine_session();
  }
  void TearDown() override {
    if (config_dir_.empty()) return;
    std::filesystem::remove_all(config_dir_);
    // The session's desktop lost its display with the test's Xvfb.
    test::end_wine_session();
  }

  std::unique_ptr<test::Process> start_wine(const std::string& display,
                                            std::vector<std::string> args,
                                            const test::EnvChanges& more_env = {}) {
    test::ProcessOptions o;
    o.args = std::move(args);
    o.env = {{"DISPLAY", display}, {"TZ", "UTC"}, {"VARNOCK_TRAY_PROBE", wine_path(probe_path())}};
    for (const auto& [name, value] : more_env) o.env[name] = value;
    o.working_dir = dir_.str();
    return std::make_unique<test::Process>("/usr/bin/wine", o);
  }

  // A tree of one unit, and the configuration that watches it with the server as backend; the
  // settings in `more` are added or replace those given here. Returns the configuration written.
  ordered_json write_config(const test::DevServerProcess& server, const ordered_json& more) {
    const std::string tree = dir_.sub("THORDATA");
    test::write_file(join_path(tree, "Quarry North/UM11719/UM11719_20240101000000.MLG"), "");
    ordered_json cfg = {{"thordata_path", wine_path(tree)},
                        {"scan_interval", 2},
                        {"api_url", server.base_url() + "/api/series4/heartbeat"},
                        {"api_interval", 1},
                        {"source_id", "e2e-station"},
                        {"local_timezone", "UTC"},
                        {"update_source", "disabled"}};  // loopback only: no update checks
    for (const auto& [key, value] : more.items()) cfg[key] = value;
    test::write_file(config_dir_ + "/config.json", json_pretty_crlf(cfg));
    return cfg;
  }

  std::string probe_path() const { return dir_.sub("probe.json"); }
  ordered_json probe() const { return test::read_tray_probe(probe_path()); }
  std::string log_text() const { return test::read_file(config_dir_ + "/agent_logs/varnock.log"); }

  std::string tray_exe_;
  std::string config_dir_;
  test::TempDir dir_;
};

TEST_F(WindowsTrayUnderWine, IconTurnsOkEditedSettingsRestartItASecondCopyEndsExitAndCloseEndIt) {
  test::XDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "no X display for the tray test: " << x.why();
  ASSERT_TRUE(x.start_tray_host()) << x.why();
  test::DevServerProcess server;
  const ordered_json cfg = write_config(server, ordered_json::object());

  auto tray = start_wine(x.display(), {tray_exe_});
  ordered_json p;
  ASSERT_TRUE(test::wait_for_icon_status(probe_path(), "ok", seconds(90), &p))
      << p.dump(2) << "\n"
      << log_text() << tray->stderr_text();
  ASSERT_NO_FATAL_FAILURE(test::expect_running_icon(p));

  auto second = start_wine(x.display(), {tray_exe_});
  const auto second_status = second->wait(seconds(60));
  ASSERT_TRUE(second_status.has_value()) << "the second copy kept running";
  EXPECT_TRUE(second_status->success()) << second_status->code;
  EXPECT_NE(log_text().find(kAlreadyRunningLine), std::string::npos) << log_text();
  EXPECT_TRUE(tray->running());

  // A hand-edited config.json restarts the agent loop; one that does not load leaves it alone.
  // The loop's starts; a file that does not load has a "[cfg]" line of its own.
  auto cfg_lines = [&] { return count_of(log_text(), "[cfg] THORDATA_PATH="); };
  ASSERT_EQ(cfg_lines(), 1u) << log_text();
  ordered_json edited = cfg;
  edited["scan_interval"] = 3;
  test::write_file(config_dir_ + "/config.json", json_pretty_crlf(edited));
  EXPECT_TRUE(test::wait_until([&] { return cfg_lines() == 2; }, seconds(60))) << log_text();
  EXPECT_NE(log_text().find("SCAN_INTERVAL=3s"), std::string::npos) << log_text();
  test::write_file(config_dir_ + "/config.json", "{\"scan_interval\": 4,");
  EXPECT_TRUE(test::wait_for_icon_status(probe_path(), "error", seconds(60), &p)) << p.dump(2);
  EXPECT_NE(p["tooltip"].get<std::string>().find("Config load failed: "), std::string::npos)
      << p["tooltip"];
  EXPECT_EQ(cfg_lines(), 2u);
  EXPECT_EQ(count_of(log_text(), "[cfg] Config load failed: "), 1u) << log_text();
  edited["scan_interval"] = 4;
  test::write_file(config_dir_ + "/config.json", json_pretty_crlf(edited));
  EXPECT_TRUE(test::wait_until([&] { return cfg_lines() == 3; }, seconds(60))) << log_text();
  EXPECT_TRUE(test::wait_for_icon_status(probe_path(), "ok", seconds(60)));

  // Exit from the real menu: a right click on the icon, then the last entry.
  const auto centre = icon_centre(x);
  ASSERT_TRUE(centre.has_value()) << "no docked icon found";
  ASSERT_TRUE(x.xdotool(
      {"mousemove", std::to_string(centre->first), std::to_string(centre->second), "click", "3"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(x.xdotool({"key", "Up", "Return"}));
  const auto status = tray->wait(seconds(60));
  ASSERT_TRUE(status.has_value()) << "still running after Exit";
  EXPECT_TRUE(status->success()) << status->code << " " << status->signal;

  // Started again, it ends on WM_CLOSE: taskkill without /f posts that to the process's
  // top-level windows, as an uninstaller asking the program to end does.
  std::filesystem::remove(probe_path());
  tray = start_wine(x.display(), {tray_exe_});
  ASSERT_TRUE(test::wait_until([&] { return probe().value("icon", false); }, seconds(60)))
      << probe().dump(2);
  auto close = start_wine(x.display(), {"taskkill", "/im", "varnock.exe"});
  EXPECT_TRUE(close->wait(seconds(60)).has_value());
  const auto closed = tray->wait(seconds(60));
  ASSERT_TRUE(closed.has_value()) << "still running after WM_CLOSE: " << close->stdout_text();
  EXPECT_TRUE(closed->success()) << closed->code << " " << closed->signal;
}

// "Help" from the real menu opens the user guide beside the programs through the file type's
// program, as on a Windows desktop. Wine's browser hands the page to the desktop's `xdg-open`;
// the test's own, found first on PATH, records what it was asked to open. Without Wine's HTML
// engine the prefix has no program for ".html", so the test gives it Wine's own.
TEST_F(WindowsTrayUnderWine, HelpFromTheMenuOpensTheInstalledGuide) {
  test::XDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "no X display for the tray test: " << x.why();
  ASSERT_TRUE(x.start_tray_host()) << x.why();
  const std::string guide = join_path(test::wine_setup()->bin_dir, "user-guide.html");
  ASSERT_TRUE(std::filesystem::exists(guide))
      << "the Windows build puts the guide beside the programs";
  auto association =
      start_wine(x.display(), {"reg", "add", "HKCR\\.html", "/ve", "/d", "htmlfile", "/f"});
  ASSERT_TRUE(association->wait(seconds(60)).has_value());
  const test::RecordingOpener opener(dir_.sub("fake-bin"));
  test::DevServerProcess server;
  write_config(server, ordered_json::object());
  auto tray = start_wine(x.display(), {tray_exe_}, {{"PATH", opener.path_env()}});
  ordered_json p;
  ASSERT_TRUE(test::wait_for_icon_status(probe_path(), "ok", seconds(90), &p))
      << p.dump(2) << "\n"
      << log_text() << tray->stderr_text();
  auto opened_text = [&] { return opener.opened(); };
  // Up from the menu's end: Exit, then Help above the separator.
  for (int attempt = 1; attempt <= 3 && opened_text().empty(); ++attempt) {
    const auto centre = icon_centre(x);
    ASSERT_TRUE(centre.has_value()) << "no docked icon found";
    ASSERT_TRUE(x.xdotool({"mousemove", std::to_string(centre->first),
                           std::to_string(centre->second), "click", "3"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(x.xdotool({"key", "Up", "Up", "Return"}));
    test::wait_until([&] { return !opened_text().empty(); }, seconds(30));
  }
  EXPECT_EQ(opened_text(), "file://" + std::filesystem::canonical(guide).string() + "\n")
      << log_text();
  EXPECT_TRUE(tray->running()) << "Help must not end the tray";
  auto close = start_wine(x.display(), {"taskkill", "/im", "varnock.exe"});
  EXPECT_TRUE(close->wait(seconds(60)).has_value());
  EXPECT_TRUE(tray->wait(seconds(60)).has_value()) << "still running after WM_CLOSE";
}

// A log whose last line was written yesterday, then the tray and a console agent started side by
// side on it (the programs take no clock, so the day comes from the file as a day's run left it):
// the first line of either moves yesterday's file aside once, whole; both go on writing the new
// file; rotated logs past the retention go at start, and nothing else does.
TEST_F(WindowsTrayUnderWine, TrayAndConsoleAgentRotateTheSharedLogOnce) {
  test::XDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "no X display for the tray test: " << x.why();
  ASSERT_TRUE(x.start_tray_host()) << x.why();
  test::DevServerProcess server;
  // Two days: the two newest rotated logs stay whatever their dates (a clock set ahead must not
  // empty the folder), older ones past the retention go.
  write_config(server, {{"scan_interval", 1}, {"log_retention_days", 2}});

  // The programs run with TZ=UTC, so the local day is the UTC day.
  const auto now = std::chrono::system_clock::now();
  const auto day_name = [](TimePoint t) { return format_utc_seconds(t).substr(0, 10); };
  const TimePoint yesterday = now - std::chrono::hours(24);
  const std::string logs = config_dir_ + "/agent_logs";
  const std::string log = logs + "/varnock.log";
  std::string yesterdays;
  for (int i = 0; i < 5; ++i) {
    yesterdays += day_name(yesterday) + "T10:00:0" + std::to_string(i) + "+00:00 yesterday " +
                  std::to_string(i) + "\r\n";
  }
  test::write_file(log, yesterdays);
  test::set_mtime(log, yesterday);
  const std::string expired = log + "." + day_name(now - std::chrono::hours(24 * 40));
  const std::string kept = log + "." + day_name(now - std::chrono::hours(24 * 5));
  for (const auto& path : {expired, kept, expired + ".txt"}) test::write_file(path, "old\r\n");

  // Should a line land in the moved file, it is counted there and the test fails below.
  const std::string rotated = "varnock.log." + day_name(yesterday);
  auto count = [&](const std::string& text) {
    return count_of(log_text() + test::read_file(logs + "/" + rotated), text);
  };
  // The console agent starts once the tray has its window: Wine cannot make the tray's window
  // while a second program is starting in a session that is still coming up.
  auto tray = start_wine(x.display(), {tray_exe_});
  ASSERT_TRUE(test::wait_until([&] { return probe().value("icon", false); }, seconds(90)))
      << log_text() << tray->stderr_text();
  test::ProcessOptions o;
  o.args = {join_path(test::wine_setup()->bin_dir, "varnock-agent.exe")};
  o.env = {{"TZ", "UTC"}};
  o.working_dir = dir_.str();
  test::Process agent("/usr/bin/wine", o);

  // Both have started (one "[cfg]" line each) and run a few cycles.
  ASSERT_TRUE(test::wait_until(
      [&] { return count("[cfg] THORDATA_PATH=") >= 2 && count("UM11719  Age:") >= 6; },
      seconds(120)))
      << log_text() << agent.stdout_text() << tray->stderr_text();
  agent.send_signal(SIGINT);
  const auto agent_status = agent.wait(seconds(30));
  EXPECT_TRUE(agent_status && agent_status->success()) << agent.stdout_text();
  auto close = start_wine(x.display(), {"taskkill", "/im", "varnock.exe"});
  EXPECT_TRUE(close->wait(seconds(60)).has_value());
  EXPECT_TRUE(tray->wait(seconds(60)).has_value()) << "the tray kept running";

  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{
                       "varnock.log", rotated, std::filesystem::path(kept).filename().string(),
                       std::filesystem::path(expired).filename().string() + ".txt"}));
  // Yesterday's lines moved once and whole, and no line of today went after them: every writer
  // looks before it appends.
  EXPECT_EQ(test::read_file(logs + "/" + rotated), yesterdays);
  const std::string current = log_text();
  EXPECT_EQ(current.find("yesterday"), std::string::npos) << current;
  EXPECT_EQ(current.find("cannot rotate"), std::string::npos) << current;
  EXPECT_NE(current.find("[updater] Updater thread started"), std::string::npos) << current;
}

// A desktop that takes no window (here: Wine without a display): the tray tries again for its
// wait, logs the real error code, and ends with status 1 instead of vanishing with 0.
TEST_F(WindowsTrayUnderWine, NoWindowAfterItsWaitEndsWithStatusOneAndTheReason) {
  test::DevServerProcess server;
  write_config(server, ordered_json::object());
  test::ProcessOptions o;
  o.args = {tray_exe_};
  o.env = {{"DISPLAY", std::nullopt}, {"TZ", "UTC"}, {"VARNOCK_TRAY_WINDOW_WAIT", "4"}};
  o.working_dir = dir_.str();
  test::Process tray("/usr/bin/wine", o);
  const auto status = tray.wait(std::chrono::seconds(90));
  if (!status) tray.kill();
  ASSERT_TRUE(status) << log_text();
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 1) << log_text();
  const std::string log = log_text();
  // Wine's desktop without a display sets no error code: that is said, not "error 0".
  EXPECT_NE(log.find("[info] The tray window could not be made yet (Windows "), std::string::npos)
      << log;
  EXPECT_NE(log.find("[error] The tray window could not be made (Windows "), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Windows error 0"), std::string::npos) << log;
  // Nor the code a log write left behind (its folder "already exists").
  EXPECT_EQ(log.find("Windows error 183"), std::string::npos) << log;
}

}  // namespace
}  // namespace varnock
