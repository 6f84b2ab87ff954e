#include "tray/qt/watcher_tray.h"

#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/json_text.h"
#include "core/paths.h"
#include "env_guard.h"
#include "loopback_server.h"
#include "temp_dir.h"
#include "tray/agent_loop_control.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "varnock_tray_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};
[[maybe_unused]] const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

std::vector<QDialog*> visible_dialogs() {
  std::vector<QDialog*> out;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QDialog*>(w); d != nullptr && d->isVisible()) out.push_back(d);
  }
  return out;
}

// A tray over a real agent loop reading a configuration in a temporary folder. Qt's offscreen
// platform has no notification area, so no icon is made; the menu actions are called directly.
class WatcherTrayTest : public ::testing::Test {
 protected:
  WatcherTrayTest() {
    env_.set("LOCALAPPDATA", dir_.sub("local"));
    env_.unset("APPDATA");
    // An existing THORDATA folder: the dialog's Save then asks nothing.
    std::filesystem::create_directories(dir_.sub("THORDATA"));
    write_config(3600);
  }
  // Agent loops end on their set signals after the tray has gone; they read the environment and
  // the folder that the members below take away.
  ~WatcherTrayTest() override {
    EXPECT_TRUE(wait_for_background_threads(std::chrono::seconds(60)));
  }

  void write_config(int scan_interval) {
    test::write_file(config_, json_pretty_crlf(ordered_json{{"thordata_path", dir_.sub("THORDATA")},
                                                            {"scan_interval", scan_interval}}));
  }

  WatcherTray::Options options() const {
    WatcherTray::Options o;
    o.config_path = config_;
    o.program_folder = dir_.str();
    o.refresh_interval = milliseconds(50);
    o.tray_host_wait = milliseconds(100);
    return o;
  }

  ordered_json cfg_value(WatcherTray& tray, const char* key) {
    const auto cfg = tray.state().get("cfg");
    return cfg && cfg->contains(key) ? (*cfg)[key] : ordered_json();
  }
  bool running(WatcherTray& tray) { return tray.state().get("status") == ordered_json("running"); }

  // Runs `step` every 20 ms on the GUI thread while the tray runs; `step` returns true when the
  // script is done. The tray is ended after 30 s whatever happens.
  void run_with(WatcherTray& tray, const std::function<bool()>& step) {
    QTimer script;
    QObject::connect(&script, &QTimer::timeout, [&] {
      if (step()) script.stop();
    });
    script.start(20);
    QTimer::singleShot(30000, [&] {
      timed_out_ = true;
      for (QDialog* d : visible_dialogs()) d->reject();
      tray.exit();
    });
    tray.run();
    ASSERT_FALSE(timed_out_);
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  std::string config_ = join_path(dir_.sub("local/Varnock"), "config.json");
  bool timed_out_ = false;
};

TEST_F(WatcherTrayTest, SavedSettingsStartANewAgentLoopWhileTheTrayRuns) {
  WatcherTray tray(options());
  int phase = 0;
  std::shared_ptr<StopSignal> first_signal;
  size_t dialogs_after_second_choice = 0;
  run_with(tray, [&] {
    switch (phase) {
      case 0:  // first loop up: open the settings
        if (!running(tray) || cfg_value(tray, "scan_interval") != 3600) return false;
        first_signal = tray.stop_event();
        tray.open_settings();
        phase = 1;
        return false;
      case 1: {  // dialog shown (this timer runs meanwhile: the GUI thread is not blocked)
        if (visible_dialogs().empty()) return false;
        tray.open_settings();  // a second choice only brings the open dialog forward
        dialogs_after_second_choice = visible_dialogs().size();
        QDialog* dialog = visible_dialogs().front();
        auto* spin = dialog->findChild<QAbstractSpinBox*>(QStringLiteral("scan_interval"));
        spin->findChild<QLineEdit*>()->setText(QStringLiteral("1800"));
        dialog->findChild<QPushButton*>(QStringLiteral("save"))->click();
        phase = 2;
        return false;
      }
      default:  // the restart runs on the settings thread and a new loop reads the saved file
        if (cfg_value(tray, "scan_interval") != 1800 || !running(tray)) return false;
        tray.exit();
        return true;
    }
  });
  EXPECT_EQ(dialogs_after_second_choice, 1u);
  ASSERT_TRUE(first_signal);
  EXPECT_TRUE(first_signal->is_set());
  EXPECT_NE(tray.stop_event(), first_signal);
  EXPECT_TRUE(tray.stop_event()->is_set());  // set by Exit
  EXPECT_TRUE(tray.app_stop()->is_set());
  EXPECT_FALSE(tray.settings_open());
}

TEST_F(WatcherTrayTest, ExitWithTheDialogOpenEndsTheTrayWithoutARestart) {
  WatcherTray tray(options());
  std::shared_ptr<StopSignal> signal;
  run_with(tray, [&] {
    if (!signal) {
      if (!running(tray)) return false;
      signal = tray.stop_event();
      tray.open_settings();
      return false;
    }
    if (visible_dialogs().empty()) return false;
    tray.exit();
    return true;
  });
  EXPECT_TRUE(visible_dialogs().empty());
  EXPECT_EQ(tray.stop_event(), signal);
  EXPECT_TRUE(signal->is_set());
}

TEST_F(WatcherTrayTest, UpdateStepsRunOncePerCycleAndMayEndTheProgram) {
  WatcherTray tray(options());
  std::atomic<int> before = 0;
  std::atomic<int> cycles = 0;
  tray.set_refresh_steps({[&] { ++before; },
                          [&] {
                            EXPECT_EQ(before.load(), 1);
                            if (++cycles < 3) return true;
                            tray.show_updating();  // no icon here: nothing to draw, no failure
                            tray.exit();           // as after a started update
                            return false;
                          }});
  run_with(tray, [] { return true; });
  EXPECT_EQ(before.load(), 1);
  EXPECT_EQ(cycles.load(), 3);
  EXPECT_TRUE(tray.stop_event()->is_set());
}

TEST_F(WatcherTrayTest, UpdateScheduleTakesTheBackendRequestOnce) {
  std::atomic<int> version_requests = 0;
  test::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/api/updates/varnock/version.txt", [&](const httplib::Request&, httplib::Response& res) {
      ++version_requests;
      res.set_content("0.0.1", "text/plain");  // not newer: nothing to install
    });
  });
  test::write_file(config_, json_pretty_crlf(ordered_json{{"thordata_path", dir_.sub("THORDATA")},
                                                          {"scan_interval", 3600},
                                                          // Scheduled checks off; a backend
                                                          // request still asks update_url.
                                                          {"update_source", "disabled"},
                                                          {"update_url", server.base_url()}}));
  WatcherTray tray(options());
  tray.set_refresh_steps(update_refresh_steps(
      tray.state(), [&tray] { tray.show_updating(); }, [&tray] { tray.exit(); }));
  bool requested = false;
  int cycles_after = 0;
  run_with(tray, [&] {
    if (!running(tray)) return false;  // the agent loop clears the flag when it starts
    if (!requested) {
      tray.state().set("update_available", true);
      requested = true;
      return false;
    }
    if (version_requests.load() == 0 || ++cycles_after < 10) return false;
    tray.exit();
    return true;
  });
  EXPECT_EQ(version_requests.load(), 1);  // taken once
  EXPECT_EQ(tray.state().get("update_available"), ordered_json(false));
  const std::string log = test::read_file(updater_log_file());
  EXPECT_NE(log.find("] [updater] Updater thread started (version="), std::string::npos) << log;
  EXPECT_NE(log.find("] [updater] Checking for update (source=disabled, version="),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace varnock
