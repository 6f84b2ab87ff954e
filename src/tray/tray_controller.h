#pragma once
// The tray application without its GUI toolkit, shared by the Qt and the Win32 view: the agent
// loop on "watcher" (agent_loop_control.h), the application stop signal, the icon-refresh thread
// "icon-updater" with the update steps (icon_updater.h), the menu actions with one
// "settings-dialog" thread at a time, and the watch on "config.json" that restarts the agent loop
// when the file changes under the tray (config_watch.h). A view draws what the hooks hand it, on
// its own GUI thread; nothing here touches a GUI toolkit.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/status_record.h"
#include "core/stop_signal.h"
#include "tray/agent_loop_control.h"
#include "tray/config_watch.h"
#include "tray/icon_updater.h"
#include "tray/tray_model.h"

namespace varnock {

// What the view does for the controller.
struct TrayViewHooks {
  // Refresh thread: the icon exists; menu, image and tooltip to draw. The last two must not
  // block on the GUI thread (apply_menu is called with the menu lock held).
  std::function<bool()> has_icon;
  std::function<void(std::vector<MenuEntry>)> apply_menu;
  std::function<void(IconImage image, std::string tooltip, std::string icon_status)> apply_image;
  // "settings-dialog" thread: shows the dialog over the configuration and blocks until it
  // closes; true when the user saved.
  std::function<bool(const std::string& config_path)> show_settings;
  // GUI thread: "Settings..." while a dialog is open brings that dialog forward.
  std::function<void()> bring_settings_forward;
  // Any thread: takes the icon away and ends the tray loop (Exit).
  std::function<void()> end_view;
  // Any thread, without waiting for the user: tells the user why an action they chose did not
  // work ("Save diagnostics...", "Help").
  std::function<void(const std::string& text)> show_message;
};

class TrayController {
 public:
  struct Options {
    std::string config_path;     // the config.json the tray watches and the settings edit
    std::string program_folder;  // the running program's folder (the log folder's fallback)
    std::chrono::duration<double> refresh_interval = std::chrono::seconds(10);
    // Where "Save diagnostics..." writes; empty: the user's documents folder.
    std::string diagnostics_folder;
    // Opens a folder or a file on the desktop; empty: the platform's file manager and browser.
    std::function<bool(const std::string& path)> open_path;
  };

  // `loop` replaces run_watcher (tests).
  explicit TrayController(Options options, AgentLoopControl::Loop loop = {});
  ~TrayController() { shutdown(); }
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Sets both stop signals, joins the icon-refresh thread and waits briefly for an open settings
  // thread; agent loops are left to end on their set signals. Before the view goes.
  void shutdown();

  // Before start_icon_updater.
  void set_view(TrayViewHooks hooks) { view_ = std::move(hooks); }
  void set_refresh_steps(RefreshSteps steps) { refresh_steps_ = std::move(steps); }

  const Options& options() const { return options_; }
  StatusRecord& state() { return loop_.state(); }
  const StatusRecord& state() const { return loop_.state(); }
  std::shared_ptr<StopSignal> stop_event() const { return loop_.stop_event(); }
  const std::shared_ptr<StopSignal>& app_stop() const { return app_stop_; }

  // Takes the configuration as it is now and starts the agent loop on it.
  void start_watcher();
  void stop_watcher() { loop_.stop_watcher(); }
  void restart_watcher() { loop_.restart_watcher(); }
  // Starts the thread "icon-updater": every cycle the icon work, the look at "config.json" and
  // the update steps.
  void start_icon_updater();

  // Menu actions: GUI thread; exit from any thread.
  void on_menu_action(MenuAction action);
  void open_settings();
  void open_logs();
  void exit();
  // "Show details...": the whole status text (and where the log is) in a text file, opened as
  // "Open Log Folder" opens a folder. The file's path, or empty when it could not be written.
  std::string show_details();

  // "Save diagnostics...": writes the diagnostics file (diagnostics/diagnostics_file.h) on a
  // thread of its own, as the check in it takes a while, then opens its folder; a failure is
  // shown to the user. A second choice while one is written does nothing. The returned signal is
  // set when it is done (nullptr when one was already under way).
  std::shared_ptr<StopSignal> save_diagnostics();
  // "Help": opens the user guide beside the program, or tells the user it is not there.
  void open_help();

  // For the update steps, any thread: when the icon exists, the view draws the grey image with
  // the tooltip "Varnock — Updating..."; the next refresh cycle draws the current state again.
  void show_updating();
  bool settings_open() const { return settings_open_.load(); }

  // One look at "config.json", as each refresh cycle takes it (none while a settings dialog is
  // open: its save restarts the loop itself): a changed file that loads restarts the agent loop
  // as a saved dialog does and clears kConfigErrorKey; one that does not load leaves the loop
  // alone and sets kConfigErrorKey to the reason.
  ConfigChangeKind check_config();

 private:
  bool open_path(const std::string& path) const;

  Options options_;
  AgentLoopControl loop_;
  std::shared_ptr<StopSignal> app_stop_ = std::make_shared<StopSignal>();
  std::mutex menu_lock_;  // around building a menu and handing it over; also guards refresh_
  IconRefresh refresh_;
  RefreshSteps refresh_steps_;
  TrayViewHooks view_;
  std::thread icon_thread_;
  std::atomic<bool> settings_open_{false};
  std::atomic<bool> diagnostics_running_{false};
  std::shared_ptr<StopSignal> diagnostics_done_;  // GUI thread
  std::shared_ptr<StopSignal> settings_done_;
  std::mutex config_mutex_;  // guards config_watch_
  ConfigWatch config_watch_;
  std::shared_ptr<StopSignal> config_restart_done_;  // refresh thread only
};

}  // namespace varnock
