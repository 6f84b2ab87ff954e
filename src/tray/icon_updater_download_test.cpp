// The icon-refresh loop with the real update schedule and a real, trickling download: Linux only
// (its server is cpp-httplib in this process).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/paths.h"
#include "env_guard.h"
#include "loopback_server.h"
#include "process.h"
#include "temp_dir.h"
#include "tray/icon_updater.h"
#include "update/release_manifest.h"

namespace varnock {
namespace {

using std::chrono::milliseconds;

// LOCALAPPDATA in `dir`, so that the updater's log is the test's own.
struct EnvGuardForLog {
  explicit EnvGuardForLog(const test::TempDir& dir) {
    std::filesystem::create_directories(dir.path() / "local");
    env.set("LOCALAPPDATA", (dir.path() / "local").string());
    env.unset("APPDATA");
  }
  test::EnvGuard env;
};

struct DownloadLoopFixture {
  StatusRecord state;
  IconRefresh refresh;
  std::mutex menu_lock;
  StopSignal app_stop;
  IconLoop loop() { return IconLoop{&state, &refresh, &menu_lock, &app_stop, milliseconds(50)}; }
};

// A download (here the release's manifest) that trickles from the server: the loop keeps refreshing
// while it runs (menu status line and colour follow the status record, the tooltip says
// "Updating..."), the download ends at the deadline, and the tooltip returns to the status text.
TEST(IconUpdater, RefreshGoesOnWhileADownloadTricklesUntilItsDeadline) {
  test::TempDir dir;
  EnvGuardForLog env(dir);
  test::LoopbackServer server([](httplib::Server& s) {
    s.Get("/api/updates/varnock/version.txt", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("0.5.0", "text/plain");
    });
    s.Get("/api/updates/varnock/" + release_manifest_name(),
          [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1 << 20, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink& sink) {
                                       std::this_thread::sleep_for(milliseconds(100));
                                       return sink.write("x", 1);  // false: client gone
                                     });
          });
  });
  test::write_file(dir.sub("config.json"),
                   "{\"update_source\": \"url\", \"update_url\": \"" + server.base_url() + "\"}");
  UpdaterContext context = default_updater_context();
  context.version = "0.4.1";
  context.config_path = dir.sub("config.json");
  context.temp_folder = dir.path().string();
  context.publisher = std::string(64, 'a');
  context.check_deadline_seconds = 8;
  // An installation of its own: beside the test program, other tests run the agent, which would
  // count as a program in use and hold the update off.
  context.executable_path = dir.sub(installed_file_name(kUpdateProgram));

  DownloadLoopFixture f;
  f.state.set("status", "running");
  f.state.set("api_status", "ok");
  f.state.set("update_available", true);
  std::mutex recorded;
  std::vector<std::string> status_lines, tooltips, colours;
  std::atomic<bool> ended{false};
  IconView view;
  view.has_icon = [] { return true; };
  view.apply_menu = [&](std::vector<MenuEntry> menu) {
    std::lock_guard lock(recorded);
    status_lines.push_back(menu.at(2).text);
  };
  view.apply_image = [&](IconImage, std::string tooltip, std::string status) {
    std::lock_guard lock(recorded);
    tooltips.push_back(tooltip);
    colours.push_back(status);
  };
  RefreshSteps steps = update_refresh_steps(
      f.state, nullptr, [&] { ended = true; }, context);
  IconLoop loop = f.loop();
  loop.interval = milliseconds(50);
  std::thread refresh([&] { run_icon_updater(loop, view, steps); });
  auto seen = [&](const std::vector<std::string>& v, const std::string& text) {
    std::lock_guard lock(recorded);
    return std::find(v.begin(), v.end(), text) != v.end();
  };
  EXPECT_TRUE(
      test::wait_until([&] { return seen(tooltips, kUpdatingTooltip); }, std::chrono::seconds(30)));
  // The agent loop fails in the middle of the download: the menu and the colour follow.
  f.state.set("status", "error");
  f.state.set("last_error", "disk gone");
  EXPECT_TRUE(test::wait_until([&] { return seen(status_lines, "Error \u2014 disk gone"); },
                               std::chrono::seconds(30)));
  // Still downloading: the new colour comes with the updating tooltip.
  EXPECT_TRUE(test::wait_until(
      [&] {
        std::lock_guard lock(recorded);
        for (size_t i = 0; i < colours.size(); ++i) {
          if (colours[i] == "error" && tooltips[i] == kUpdatingTooltip) return true;
        }
        return false;
      },
      std::chrono::seconds(30)));
  EXPECT_TRUE(
      test::wait_until([&] { return seen(tooltips, "Varnock \u2014 Error \u2014 disk gone"); },
                       std::chrono::seconds(30)));
  f.app_stop.set();
  refresh.join();
  EXPECT_FALSE(ended);
  {
    std::lock_guard lock(recorded);
    // The updating tooltip came with the colour of the status record ("ok"), not a frozen grey.
    const auto updating = std::find(tooltips.begin(), tooltips.end(), kUpdatingTooltip);
    ASSERT_NE(updating, tooltips.end());
    EXPECT_EQ(colours[static_cast<size_t>(updating - tooltips.begin())], "ok");
  }
  const std::string log = test::read_file(updater_log_file());
  EXPECT_NE(
      log.find("apply_update failed: Timeout was reached: the exchange did not end within 8 s"),
      std::string::npos)
      << log;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("vk_", 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace varnock
