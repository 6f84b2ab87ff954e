// The tray program `varnock` as a real process: under a virtual display with `trayer` as the
// notification area and the reference server as backend, without any notification area, and as a
// second copy beside a running one. What the icon shows is read from the program's probe file
// (VARNOCK_TRAY_PROBE), which it rewrites whenever it applies tooltip or menu.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "agent_config.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "loopback_server.h"
#include "platform/http.h"
#include "process.h"
#include "temp_dir.h"
#include "text_search.h"
#include "tray/tray_start.h"
#include "tray_probe.h"
#include "x_display.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;

using test::count_of;

class TrayProgram : public ::testing::Test {
 protected:
  std::string config_dir() const { return join_path(dir_.sub("local"), "Varnock"); }
  std::string log_path() const {
    return join_path(join_path(config_dir(), "agent_logs"), "varnock.log");
  }
  std::string log_text() const { return test::read_file(log_path()); }
  std::string probe_path() const { return dir_.sub("probe.json"); }

  void write_config(const ordered_json& extra) {
    ordered_json cfg = {{"thordata_path", dir_.sub("THORDATA")},
                        {"scan_interval", 2},
                        {"api_interval", 1},
                        {"source_id", "e2e-station"},
                        {"local_timezone", "UTC"},
                        {"update_source", "disabled"}};  // loopback only: no update checks
    for (const auto& [key, value] : extra.items()) cfg[key] = value;
    std::filesystem::create_directories(dir_.sub("THORDATA"));  // found, with no units
    test::write_file(join_path(config_dir(), "config.json"), json_pretty_crlf(cfg));
  }

  // `display` empty: Qt's offscreen platform, which has no notification area.
  std::unique_ptr<test::Process> start_tray(const std::string& display,
                                            const test::EnvChanges& more_env = {}) {
    test::ProcessOptions o;
    o.env = {{"LOCALAPPDATA", dir_.sub("local")},
             {"APPDATA", std::nullopt},
             {"TZ", "UTC"},
             {"VARNOCK_TRAY_PROBE", probe_path()},
             // No desktop bus to start: libdbus would fork one from a program with threads
             // running, and under the sanitizers that child can hang on an allocator lock held
             // at the fork, and the tray with it. The notification area is found without it.
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.sub("no-session-bus")}};
    if (display.empty()) {
      o.env["QT_QPA_PLATFORM"] = "offscreen";
    } else {
      o.env["QT_QPA_PLATFORM"] = "xcb";
      o.env["DISPLAY"] = display;
    }
    for (const auto& [name, value] : more_env) o.env[name] = value;
    o.working_dir = dir_.str();
    return std::make_unique<test::Process>(join_path(VARNOCK_BIN_DIR, "varnock"), o);
  }

  ordered_json probe() const { return test::read_tray_probe(probe_path()); }

  static void terminate_and_expect_clean_exit(test::Process& child) {
    child.send_signal(SIGTERM);
    const auto status = child.wait(seconds(10));
    ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGTERM";
    EXPECT_TRUE(status->success()) << status->code << " " << status->signal << "\n"
                                   << child.stderr_text();
  }

  test::TempDir dir_;
};

// The window geometry xdotool prints with --shell: WIDTH and HEIGHT.
std::pair<int, int> window_size(const std::string& shell) {
  int width = 0;
  int height = 0;
  for (size_t at = 0; at < shell.size();) {
    size_t end = shell.find('\n', at);
    if (end == std::string::npos) end = shell.size();
    const std::string line = shell.substr(at, end - at);
    if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
    if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
    at = end + 1;
  }
  return {width, height};
}

// "Save diagnostics..." and "Help" from the real menu: the diagnostics file lands in the
// documents folder with the tray's own status and without the password of the backend's address,
// and the tray opens that folder; Help opens the user guide beside the programs. What the tray
// asks the desktop to open is recorded by an `xdg-open` of the test's own, found first on PATH.
TEST_F(TrayProgram, SaveDiagnosticsAndHelpFromTheMenuOpenTheFileFolderAndTheGuide) {
  test::XDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "no X display for the tray test: " << x.why();
  ASSERT_TRUE(x.start_tray_host()) << x.why();
  test::DevServerProcess server;
  const std::string host = server.base_url().substr(std::string("http://").size());
  write_config({{"api_url", "http://ops:S3cretPw7@" + host + "/api/series4/heartbeat"}});
  const std::string documents = dir_.sub("documents");
  std::filesystem::create_directories(documents);
  const test::RecordingOpener opener(dir_.sub("fake-bin"));
  auto tray =
      start_tray(x.display(), {{"XDG_DOCUMENTS_DIR", documents}, {"PATH", opener.path_env()}});
  ordered_json p;
  ASSERT_TRUE(test::wait_for_icon_status(probe_path(), "ok", seconds(40), &p))
      << p.dump(2) << "\n"
      << tray->stderr_text();
  const ordered_json g = p["icon_geometry"];
  ASSERT_TRUE(g.is_array() && g.size() == 4) << p.dump(2);
  const int cx = g[0].get<int>() + g[2].get<int>() / 2;
  const int cy = g[1].get<int>() + g[3].get<int>() / 2;

  // Right click on the icon, then a left click on the entry `text`, until `done` holds.
  auto choose = [&](const std::string& text, const std::function<bool()>& done) {
    for (int attempt = 1; attempt <= 3 && !done(); ++attempt) {
      if (!x.xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "3"})) return;
      std::optional<ordered_json> entry;
      test::wait_until(
          [&] {
            for (const auto& item : probe().value("open_menu", ordered_json::array())) {
              if (item.value("text", "") == text) entry = item["geometry"];
            }
            return entry.has_value();
          },
          seconds(20));
      if (!entry) continue;  // the click reached no icon yet
      const ordered_json& r = *entry;
      x.xdotool({"mousemove", std::to_string(r[0].get<int>() + r[2].get<int>() / 2),
                 std::to_string(r[1].get<int>() + r[3].get<int>() / 2), "click", "1"});
      test::wait_until(done, seconds(60));
    }
  };
  auto opened_lines = [&] { return opener.opened(); };

  std::string written;
  choose("Save diagnostics...", [&] {
    for (const auto& e : std::filesystem::directory_iterator(documents)) {
      if (e.path().extension() == ".txt") written = e.path().string();
    }
    return !written.empty() && opened_lines().find(documents) != std::string::npos;
  });
  ASSERT_FALSE(written.empty()) << "no diagnostics file in " << documents << "\n" << log_text();
  EXPECT_EQ(opened_lines(), documents + "\n") << "the file's folder is opened, once";
  const std::string text = test::read_file(written);
  EXPECT_EQ(std::filesystem::path(written).filename().string().rfind("varnock-diagnostics-", 0),
            0u);
  for (const std::string& want :
       {std::string("\nheartbeat: ok\n"), "\"api_url\": \"http://ops:***@" + host,
        std::string("[info] Diagnostics written to ") + written}) {
    EXPECT_NE((text + log_text()).find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("S3cretPw7"), std::string::npos);
  EXPECT_EQ(log_text().find("S3cretPw7"), std::string::npos);

  const std::string guide = join_path(VARNOCK_BIN_DIR, "user-guide.html");
  ASSERT_TRUE(std::filesystem::exists(guide)) << "the build puts the guide beside the programs";
  choose("Help", [&] { return opened_lines().find("user-guide.html") != std::string::npos; });
  EXPECT_EQ(opened_lines(), documents + "\n" + guide + "\n") << log_text();
  terminate_and_expect_clean_exit(*tray);
}

TEST_F(TrayProgram, IconGoesFromStartingToOkAndSavedOrEditedSettingsStartANewAgentLoop) {
  test::XDisplay x;
  if (x.display().empty()) GTEST_SKIP() << "no X display for the tray test: " << x.why();
  ASSERT_TRUE(x.start_tray_host()) << x.why();
  test::DevServerProcess server;
  const std::string unit = dir_.sub("THORDATA/Quarry North/UM11719");
  test::write_file(join_path(unit, "UM11719_20240101000000.MLG"), "");
  // Intervals within the dialog's ranges, so that its Save passes validation.
  write_config({{"api_url", server.base_url() + "/api/series4/heartbeat"},
                {"scan_interval", 10},
                {"api_interval", 30}});

  auto tray = start_tray(x.display());
  ordered_json p;
  ASSERT_TRUE(test::wait_for_icon_status(probe_path(), "ok", seconds(40), &p))
      << p.dump(2) << "\n"
      << tray->stderr_text();
  ASSERT_NO_FATAL_FAILURE(test::expect_running_icon(p));
  EXPECT_EQ(p["menu"][1].get<std::string>().rfind("Running \u2014 API OK | 1 unit(s)", 0), 0u);
  EXPECT_EQ(count_of(log_text(), "[cfg] THORDATA_PATH="), 1u);

  // Right click on the icon, "Settings..." from its menu, then Save in the dialog: the bottom
  // right corner of the window, inside its margins, is the Save button. The entry is clicked
  // where the probe says it is once the menu is open, so a slow machine only makes it wait.
  const ordered_json g = p["icon_geometry"];
  ASSERT_TRUE(g.is_array() && g.size() == 4) << p.dump(2);
  const int cx = g[0].get<int>() + g[2].get<int>() / 2;
  const int cy = g[1].get<int>() + g[3].get<int>() / 2;
  std::optional<std::string> windows;
  auto settings_window_shown = [&] {
    windows = x.xdotool({"search", "--onlyvisible", "--name", "Varnock v.* Settings$"});
    return windows && !windows->empty();
  };
  auto open_settings_entry = [&]() -> std::optional<ordered_json> {
    std::optional<ordered_json> entry;
    test::wait_until(
        [&] {
          for (const auto& item : probe().value("open_menu", ordered_json::array())) {
            if (item.value("text", "") == "Settings...") entry = item["geometry"];
          }
          return entry.has_value();
        },
        seconds(20));
    return entry;
  };
  bool opened = false;
  for (int attempt = 1; attempt <= 3 && !opened; ++attempt) {
    ASSERT_TRUE(x.xdotool({"mousemove", std::to_string(cx), std::to_string(cy), "click", "3"}));
    const auto entry = open_settings_entry();
    if (!entry) continue;  // the click reached no icon yet
    const ordered_json& r = *entry;
    ASSERT_TRUE(x.xdotool({"mousemove", std::to_string(r[0].get<int>() + r[2].get<int>() / 2),
                           std::to_string(r[1].get<int>() + r[3].get<int>() / 2), "click", "1"}));
    opened = test::wait_until(settings_window_shown, seconds(40));
  }
  ASSERT_TRUE(opened) << "no settings window";
  const std::string window = windows->substr(0, windows->find('\n'));
  const auto shell = x.xdotool({"getwindowgeometry", "--shell", window});
  ASSERT_TRUE(shell);
  const auto [width, height] = window_size(*shell);
  ASSERT_GT(width, 100);
  ASSERT_GT(height, 100);
  ASSERT_TRUE(x.xdotool({"mousemove", "--window", window, std::to_string(width - 40),
                         std::to_string(height - 18), "click", "1"}));

  // The dialog writes its own form of the file, and a new agent loop reads it.
  EXPECT_TRUE(test::wait_until([&] { return count_of(log_text(), "[cfg] THORDATA_PATH=") == 2; },
                               seconds(20)))
      << log_text();
  const std::string saved = test::read_file(join_path(config_dir(), "config.json"));
  EXPECT_NE(saved.find("\r\n"), std::string::npos);
  EXPECT_NE(saved.find("\"qmr_state_file\""), std::string::npos) << saved;
  EXPECT_TRUE(tray->running());
  EXPECT_TRUE(test::wait_for_icon_status(probe_path(), "ok", seconds(30)));
  // The dialog's own save restarted the loop once, not once more for the changed file.
  EXPECT_EQ(count_of(log_text(), "[cfg] THORDATA_PATH="), 2u) << log_text();

  // Settings changed outside the tray (a hand edit, the Start-menu settings) reach it too.
  write_config({{"api_url", server.base_url() + "/api/series4/heartbeat"},
                {"scan_interval", 11},
                {"api_interval", 30}});
  EXPECT_TRUE(test::wait_until([&] { return count_of(log_text(), "[cfg] THORDATA_PATH=") == 3; },
                               seconds(40)))
      << log_text();
  EXPECT_NE(log_text().find("SCAN_INTERVAL=11s"), std::string::npos) << log_text();

  // A file that does not load leaves the running loop alone and says why.
  test::write_file(join_path(config_dir(), "config.json"), "{\"scan_interval\": 12,");
  EXPECT_TRUE(test::wait_for_icon_status(probe_path(), "error", seconds(40), &p)) << p.dump(2);
  EXPECT_EQ(
      p["tooltip"].get<std::string>().rfind("Varnock \u2014 Error \u2014 Config load failed: ", 0),
      0u)
      << p["tooltip"];
  EXPECT_EQ(count_of(log_text(), "[cfg] THORDATA_PATH="), 3u);
  // The reason is in the log too, whole.
  EXPECT_EQ(count_of(log_text(), "[cfg] Config load failed: "), 1u) << log_text();
  write_config({{"api_url", server.base_url() + "/api/series4/heartbeat"},
                {"scan_interval", 12},
                {"api_interval", 30}});
  EXPECT_TRUE(test::wait_until([&] { return count_of(log_text(), "[cfg] THORDATA_PATH=") == 4; },
                               seconds(40)))
      << log_text();
  EXPECT_TRUE(test::wait_for_icon_status(probe_path(), "ok", seconds(40)));
  terminate_and_expect_clean_exit(*tray);
}

// What an import server (the reference server) has received: event id -> uploads, and requests.
std::map<std::string, int> uploads_by_event(const std::string& base_url, int* requests) {
  const ordered_json state = test::dev_server_state(base_url);
  std::map<std::string, int> out;
  if (state.empty()) return out;
  if (requests) *requests = state.value("import_requests", -1);
  if (state.contains("events")) {
    for (const auto& e : state["events"]) out[e["id"].get<std::string>()] = e.value("uploads", 0);
  }
  return out;
}

// Log folder edits while the heartbeat backend never answers: each edit restarts the agent loop
// while the old one hangs in its heartbeat for longer than the tray waits for it. The old loop's
// next cycle must not send the archive again from the folder the state left, and every event
// goes out exactly once.
TEST_F(TrayProgram, LogFolderEditsDuringAHangingHeartbeatSendEveryEventOnce) {
  test::DevServerProcess qmr;
  test::RawLoopbackServer silent(test::RawBehaviour::NeverAnswer);
  const std::string unit = dir_.sub("THORDATA/Quarry North/UM11719");
  int next_event = 0;
  auto event = [&] {
    const std::string name = "UM11719_2024010100" + std::to_string(1000 + next_event++) + ".IDFW";
    test::write_file(join_path(unit, name), "binary " + name);
    test::set_mtime(join_path(unit, name), std::chrono::system_clock::now() - seconds(600));
    test::write_file(join_path(unit, "TXT/" + name + ".txt"), "report of " + name);
    test::set_mtime(join_path(unit, "TXT/" + name + ".txt"),
                    std::chrono::system_clock::now() - seconds(600));
  };
  const std::vector<std::string> logs = {join_path(dir_.sub("a"), "varnock.log"),
                                         join_path(dir_.sub("b"), "varnock.log"),
                                         join_path(dir_.sub("c"), "varnock.log")};
  auto configure = [&](const std::string& log) {
    ordered_json settings = {{"api_url", silent.base_url() + "/api/series4/heartbeat"},
                             {"api_timeout", 15},
                             {"scan_interval", 1},
                             {"log_file", log}};
    test::set_quick_forwarding(settings, qmr.base_url());
    write_config(settings);
  };
  auto received = [&](size_t n) {
    return test::wait_until([&] { return uploads_by_event(qmr.base_url(), nullptr).size() >= n; },
                            seconds(90));
  };
  event();
  event();
  configure(logs[0]);
  auto tray = start_tray("");
  ASSERT_TRUE(received(2)) << tray->stdout_text();
  for (size_t i = 1; i < logs.size(); ++i) {
    configure(logs[i]);
    event();
    ASSERT_TRUE(received(2 + i)) << test::read_file(logs[i]);
  }
  // The last old loop's hanging heartbeat ends well within this.
  std::this_thread::sleep_for(seconds(20));
  int requests = 0;
  const auto uploads = uploads_by_event(qmr.base_url(), &requests);
  terminate_and_expect_clean_exit(*tray);
  EXPECT_EQ(uploads.size(), 4u);
  for (const auto& [id, n] : uploads) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(requests, 4);
  for (size_t i = 0; i + 1 < logs.size(); ++i) {
    EXPECT_FALSE(std::filesystem::exists(join_path(folder_part(logs[i]), "varnock_forwarded.json")))
        << logs[i];
  }
}

TEST_F(TrayProgram, WithoutNotificationAreaTheAgentRunsAndASecondCopyEndsAtOnce) {
  write_config({});
  auto first = start_tray("");
  ASSERT_TRUE(test::wait_until(
      [&] { return log_text().find("No notification area found") != std::string::npos; },
      seconds(40)))
      << first->stderr_text();
  EXPECT_TRUE(first->running());
  ASSERT_TRUE(test::wait_until([&] { return probe().value("tray_host_missing_logged", false); },
                               seconds(5)));
  EXPECT_EQ(probe()["icon"], false);
  EXPECT_NE(log_text().find("[info] No Micromate units found in THORDATA"), std::string::npos);

  auto second = start_tray("");
  const auto status = second->wait(seconds(10));
  ASSERT_TRUE(status.has_value()) << "the second copy kept running";
  EXPECT_TRUE(status->success()) << status->code << " " << status->signal;
  EXPECT_EQ(count_of(log_text(), kAlreadyRunningLine), 1u);
  EXPECT_EQ(count_of(log_text(), "No notification area found"), 1u);  // said once
  EXPECT_TRUE(first->running());

  // A copy that died without cleaning up leaves no lock behind.
  first->send_signal(SIGKILL);
  ASSERT_TRUE(first->wait(seconds(10)).has_value());
  auto third = start_tray("");
  EXPECT_FALSE(third->wait(seconds(3)).has_value()) << "the next copy did not start";
  EXPECT_EQ(count_of(log_text(), kAlreadyRunningLine), 1u);
  terminate_and_expect_clean_exit(*third);
}

}  // namespace
}  // namespace varnock
