#include "tray/tray_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "env_guard.h"
#include "process.h"
#include "temp_dir.h"
#include "update/release_manifest.h"
#include "update/update_check.h"

namespace varnock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A stand-in agent loop that counts its runs and ends when its signal is set.
struct CountingLoop {
  std::mutex mutex;
  std::vector<std::shared_ptr<StopSignal>> signals;
  // The loops use this object until they end, which their set signals make them do.
  ~CountingLoop() { EXPECT_TRUE(wait_for_background_threads(seconds(60))); }

  AgentLoopControl::Loop loop() {
    return [this](StatusRecord&, std::shared_ptr<StopSignal> stop) {
      {
        std::lock_guard lock(mutex);
        signals.push_back(stop);
      }
      stop->wait_for(seconds(30));
    };
  }
  size_t runs() {
    std::lock_guard lock(mutex);
    return signals.size();
  }
};

class TrayControllerTest : public ::testing::Test {
 protected:
  // Lines the tray writes for a file that does not load stay in the test's folder.
  void SetUp() override {
    env_.set("LOCALAPPDATA", dir_.sub("local"));
    env_.unset("APPDATA");
  }
  // Loops and settings threads end after the tray has gone; the members below go with the test.
  void TearDown() override { EXPECT_TRUE(wait_for_background_threads(seconds(60))); }
  TrayController::Options options() const {
    TrayController::Options o;
    o.config_path = config_;
    o.program_folder = dir_.str();
    o.refresh_interval = milliseconds(20);
    return o;
  }
  // The view of a tray without icon; `show_settings` stands for the dialog.
  static TrayViewHooks hooks(std::function<bool(const std::string&)> show_settings = {}) {
    TrayViewHooks h;
    h.has_icon = [] { return false; };
    h.apply_menu = [](std::vector<MenuEntry>) {};
    h.apply_image = [](IconImage, std::string, std::string) {};
    h.show_settings = std::move(show_settings);
    return h;
  }
  // Lets several refresh cycles pass (the 20 ms cycle, generously).
  static void some_cycles() { std::this_thread::sleep_for(milliseconds(300)); }
  std::optional<std::string> config_error(TrayController& tray) {
    const auto v = tray.state().get(kConfigErrorKey);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  std::string config_ = join_path(dir_.str(), "config.json");
};

TEST_F(TrayControllerTest, AHandEditedConfigRestartsTheLoopAndABrokenOneLeavesItAlone) {
  test::write_file(config_, R"({"scan_interval": 60})");
  CountingLoop loop;
  TrayController tray(options(), loop.loop());
  tray.set_view(hooks());
  tray.start_watcher();
  tray.start_icon_updater();
  ASSERT_TRUE(test::wait_until([&] { return loop.runs() == 1; }, seconds(30)));
  const std::shared_ptr<StopSignal> first = tray.stop_event();

  test::write_file(config_, R"({"scan_interval": 120})");  // edited by hand, in place
  ASSERT_TRUE(test::wait_until([&] { return loop.runs() == 2; }, seconds(30)));
  EXPECT_TRUE(first->is_set());
  test::write_file(config_, R"({"scan_interval": 120})");  // the same bytes again: no news
  some_cycles();
  EXPECT_EQ(loop.runs(), 2u);

  const std::shared_ptr<StopSignal> second = tray.stop_event();
  test::write_file(config_, R"({"scan_interval": )");
  ASSERT_TRUE(test::wait_until([&] { return config_error(tray).has_value(); }, seconds(30)));
  EXPECT_EQ(config_error(tray)->rfind("Config load failed: invalid JSON in ", 0), 0u)
      << *config_error(tray);
  EXPECT_EQ(tray_status(tray.state()), "error");
  some_cycles();
  EXPECT_EQ(loop.runs(), 2u);
  EXPECT_FALSE(second->is_set());

  // Put back as the loop runs it: the error goes, the loop stays.
  test::write_file(config_, R"({"scan_interval": 120})");
  ASSERT_TRUE(test::wait_until([&] { return !config_error(tray); }, seconds(30)));
  some_cycles();
  EXPECT_EQ(loop.runs(), 2u);

  // Broken, then mended with new settings: one restart, no error left.
  test::write_file(config_, "[1, 2");
  ASSERT_TRUE(test::wait_until([&] { return config_error(tray).has_value(); }, seconds(30)));
  test::write_file(config_, R"({"scan_interval": 30})");
  ASSERT_TRUE(test::wait_until([&] { return loop.runs() == 3; }, seconds(30)));
  EXPECT_FALSE(config_error(tray));
  tray.exit();
  EXPECT_TRUE(tray.stop_event()->is_set());
}

// A hand edit that does not load is in the agent log of the running loop, whole, once per
// content; so is its end.
TEST_F(TrayControllerTest, ABrokenConfigIsWrittenToTheRunningLoopsLog) {
  const std::string log = join_path(dir_.str(), "logs/varnock.log");
  test::write_file(config_, R"({"scan_interval": 60})");
  TrayController tray(options(), [&](StatusRecord& state, std::shared_ptr<StopSignal> stop) {
    state.set("cfg", nlohmann::ordered_json{{"log_file", log}, {"enable_logging", true}});
    stop->wait_for(seconds(30));
  });
  tray.set_view(hooks());
  tray.start_watcher();
  tray.start_icon_updater();
  // The loop has said which log it writes.
  ASSERT_TRUE(test::wait_until([&] { return tray.state().has("cfg"); }, seconds(30)));
  const std::string broken =
      "{\n  \"scan_interval\": 60,\n  \"qmr_url\": \"http://x\"\n  \"api_url\": 1\n}";
  // Replaced whole, as an editor that saves atomically does: the lines counted below are those
  // of the two contents, not of a moment when the file was empty.
  test::replace_file(config_, broken);
  ASSERT_TRUE(test::wait_until([&] { return config_error(tray).has_value(); }, seconds(30)));
  some_cycles();
  test::replace_file(config_, R"({"scan_interval": 60})");
  ASSERT_TRUE(test::wait_until([&] { return !config_error(tray); }, seconds(30)));
  tray.exit();

  std::vector<std::string> lines;
  std::istringstream in(test::read_file(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  ASSERT_EQ(lines.size(), 2u) << test::read_file(log);
  EXPECT_EQ(lines[0].rfind("[cfg] Config load failed: invalid JSON in ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("line 4, column 11"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("; still running with the settings loaded before\r"), std::string::npos);
  EXPECT_EQ(lines[1], "[cfg] config.json is back to the settings the agent loop runs with\r");
}

// The tray's own Settings restart the loop once: the watch does not take the saved file for a
// change made elsewhere, not even while the dialog is still open after writing it.
TEST_F(TrayControllerTest, TheTraysOwnSaveRestartsTheLoopOnce) {
  test::write_file(config_, R"({"scan_interval": 60})");
  CountingLoop loop;
  TrayController tray(options(), loop.loop());
  std::atomic<int> dialogs{0};
  tray.set_view(hooks([&](const std::string& path) {
    ++dialogs;
    test::write_file(path, R"({"scan_interval": 90})");
    some_cycles();
    return true;
  }));
  tray.start_watcher();
  tray.start_icon_updater();
  ASSERT_TRUE(test::wait_until([&] { return loop.runs() == 1; }, seconds(30)));
  tray.on_menu_action(MenuAction::OpenSettings);
  tray.on_menu_action(MenuAction::OpenSettings);  // while open: no second dialog
  ASSERT_TRUE(
      test::wait_until([&] { return loop.runs() == 2 && !tray.settings_open(); }, seconds(30)));
  some_cycles();
  EXPECT_EQ(loop.runs(), 2u);
  EXPECT_EQ(dialogs.load(), 1);

  // A cancelled dialog restarts nothing.
  tray.set_view(hooks([](const std::string&) { return false; }));
  tray.open_settings();
  ASSERT_TRUE(test::wait_until([&] { return !tray.settings_open(); }, seconds(30)));
  some_cycles();
  EXPECT_EQ(loop.runs(), 2u);
}

// The updating look lasts until the next refresh cycle, which draws the agent's state again even
// though that state has not changed; without an icon there is nothing to draw.
TEST_F(TrayControllerTest, TheUpdatingLookLastsUntilTheNextCycle) {
  test::write_file(config_, R"({"scan_interval": 60})");
  CountingLoop loop;
  TrayController tray(options(), loop.loop());
  std::mutex mutex;
  std::vector<std::string> tooltips;
  std::atomic<bool> icon{false};
  TrayViewHooks view = hooks();
  view.has_icon = [&] { return icon.load(); };
  view.apply_image = [&](IconImage, std::string tooltip, std::string) {
    std::lock_guard lock(mutex);
    tooltips.push_back(std::move(tooltip));
  };
  auto applied = [&] {
    std::lock_guard lock(mutex);
    return tooltips;
  };
  tray.set_view(view);

  tray.show_updating();
  EXPECT_TRUE(applied().empty());

  icon = true;
  tray.start_watcher();
  tray.start_icon_updater();
  ASSERT_TRUE(test::wait_until([&] { return applied().size() == 1; }, seconds(30)));
  some_cycles();
  ASSERT_EQ(applied().size(), 1u) << "an unchanged state is drawn once";
  const std::string agent_tooltip = applied()[0];

  tray.show_updating();
  ASSERT_TRUE(test::wait_until([&] { return applied().size() == 3; }, seconds(30)));
  EXPECT_EQ(applied()[1], kUpdatingTooltip);
  EXPECT_EQ(applied()[2], agent_tooltip);
  tray.exit();
}

// The update steps wait while the tray's settings window is open (it would hold the settings
// program) and take a backend request made meanwhile once it has closed; "Check for Updates"
// asks at once, as the operator.
TEST_F(TrayControllerTest, AnOpenSettingsWindowPostponesTheUpdateAndCheckForUpdatesAsksNow) {
  test::write_file(config_, R"({"update_source": "url", "update_url": "http://127.0.0.1:1"})");
  CountingLoop loop;
  TrayController tray(options(), loop.loop());
  std::atomic<bool> close_dialog{false};
  tray.set_view(hooks([&](const std::string&) {
    test::wait_until([&] { return close_dialog.load(); }, seconds(30));
    return false;
  }));
  UpdaterContext context = default_updater_context();
  context.config_path = config_;
  context.temp_folder = dir_.str();
  // An installation of its own: beside the test program, other tests run the agent, which would
  // count as a program in use and hold the update off.
  context.executable_path = dir_.sub(installed_file_name(kUpdateProgram));
  tray.set_refresh_steps(update_refresh_steps(
      tray.state(), [] {}, [] {}, context, [&tray] { return tray.settings_open(); }));
  const auto log = [] {
    std::error_code ec;
    return std::filesystem::exists(updater_log_file(), ec) ? test::read_file(updater_log_file())
                                                           : std::string();
  };
  const auto lines_with = [&](const std::string& text) {
    const std::string all = log();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  tray.on_menu_action(MenuAction::OpenSettings);
  tray.state().set("update_available", true);
  tray.start_watcher();
  tray.start_icon_updater();
  ASSERT_TRUE(test::wait_until([&] { return lines_with("Update postponed: ") == 1; }, seconds(30)))
      << log();
  some_cycles();
  EXPECT_EQ(lines_with("Checking for update"), 0u) << log();
  close_dialog = true;
  ASSERT_TRUE(test::wait_until([&] { return lines_with("trigger=backend)") == 1; }, seconds(30)))
      << log();
  tray.on_menu_action(MenuAction::CheckForUpdates);
  ASSERT_TRUE(test::wait_until([&] { return lines_with("trigger=operator)") == 1; }, seconds(30)))
      << log();
  EXPECT_EQ(lines_with("Update postponed: "), 1u);
  tray.exit();
}

// "Save diagnostics..." writes the file with the tray's own status and opens its folder; "Help"
// opens the guide beside the program. Where either cannot, the user is told why.
TEST_F(TrayControllerTest, SaveDiagnosticsAndHelpOpenWhatTheyMadeOrSayWhyNot) {
  test::write_file(config_,
                   R"({"update_source": "disabled", "api_url": "http://u:Pw4567@127.0.0.1:9/x"})");
  std::mutex mutex;
  std::vector<std::string> opened, messages;
  TrayController::Options o = options();
  o.diagnostics_folder = dir_.sub("documents");
  o.open_path = [&](const std::string& path) {
    std::lock_guard lock(mutex);
    opened.push_back(path);
    return true;
  };
  TrayController tray(o, [](StatusRecord&, std::shared_ptr<StopSignal>) {});
  TrayViewHooks view = hooks();
  view.show_message = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    messages.push_back(text);
  };
  tray.set_view(view);
  tray.state().set(kQmrPausedKey, "forward state s.json cannot be read: Is a directory");

  auto done = tray.save_diagnostics();
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->wait_for(seconds(60)));
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(opened, std::vector<std::string>{o.diagnostics_folder});
    EXPECT_TRUE(messages.empty());
  }
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(o.diagnostics_folder)) {
    files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string text = test::read_file(files[0]);
  EXPECT_NE(text.find("PAUSED: forward state s.json cannot be read: Is a directory"),
            std::string::npos);
  EXPECT_EQ(text.find("Pw4567"), std::string::npos);

  // The documents folder is a file: the user hears why, and nothing is opened.
  std::filesystem::remove_all(o.diagnostics_folder);
  test::write_file(o.diagnostics_folder, "x");
  done = tray.save_diagnostics();
  ASSERT_TRUE(done && done->wait_for(seconds(60)));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(opened.size(), 1u);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("The diagnostics file could not be written.\n\ncannot write ", 0),
              0u)
        << messages[0];
  }

  // Help: no guide yet, then the guide.
  const std::string guide = join_path(dir_.str(), "user-guide.html");
  tray.on_menu_action(MenuAction::OpenHelp);
  test::write_file(guide, "<html></html>");
  tray.on_menu_action(MenuAction::OpenHelp);
  std::lock_guard lock(mutex);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "The user guide is not installed: there is no file " + guide);
  EXPECT_EQ(opened.back(), guide);
}

}  // namespace
}  // namespace varnock
