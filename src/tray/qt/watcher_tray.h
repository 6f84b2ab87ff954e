#pragma once
// The tray application: the agent loop on the thread "watcher", the notification-area icon with
// its menu on the GUI (main) thread, and the icon-refresh thread "icon-updater" that rebuilds the
// menu every cycle and redraws image and tooltip when the icon status changes. Everything it
// shows comes from tray_model.h; this class only hands it to Qt. Menu, image and tooltip made on
// other threads reach the GUI thread through queued calls.
//
// Update seam: set_refresh_steps() installs the update schedule (update_refresh_steps of
// icon_updater.h, over `state()`, `show_updating()` and `_exit()`), run by the icon-refresh loop
// on "icon-updater".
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
#include "tray/icon_updater.h"
#include "tray/tray_model.h"
#include "tray/watcher_control.h"

class QObject;
class QSystemTrayIcon;
class QMenu;
class QTimer;

namespace varnock {

class WatcherTray {
 public:
  struct Options {
    std::string config_path;     // CONFIG_PATH
    std::string program_folder;  // HERE
    std::chrono::duration<double> refresh_interval = std::chrono::seconds(10);
    // How long to wait for a notification area at start before going on without an icon.
    std::chrono::duration<double> tray_host_wait = std::chrono::seconds(15);
    // Developer hooks (empty: off). probe_path: a JSON file rewritten with the icon's place on
    // screen, icon status, tooltip, every tooltip applied so far, and menu texts whenever they
    // are applied. screenshot_path:
    // after a few refresh cycles the menu is opened beside the icon, the screen around both is
    // saved there as PNG, and the program exits.
    std::string probe_path;
    std::string screenshot_path;
  };

  // Needs a QApplication on the calling thread, which becomes the GUI thread. `loop` replaces
  // run_watcher (tests).
  explicit WatcherTray(Options options, WatcherControl::Loop loop = {});
  // Stops everything started here; waits only for the icon-refresh thread and, briefly, for an
  // open settings thread.
  ~WatcherTray();
  WatcherTray(const WatcherTray&) = delete;
  WatcherTray& operator=(const WatcherTray&) = delete;

  StatusRecord& state() { return watcher_.state(); }
  std::shared_ptr<StopSignal> stop_event() const { return watcher_.stop_event(); }
  const std::shared_ptr<StopSignal>& app_stop() const { return _app_stop; }
  void set_refresh_steps(RefreshSteps steps) { refresh_steps_ = std::move(steps); }

  // Starts the agent loop, the icon (once a notification area exists) and the icon-refresh
  // thread, then runs the GUI event loop until _exit. GUI thread.
  void run();

  void _start_watcher() { watcher_._start_watcher(); }
  void _stop_watcher() { watcher_._stop_watcher(); }
  void _restart_watcher() { watcher_._restart_watcher(); }

  // Menu actions, GUI thread; _exit from any thread.
  void _open_settings();
  void _open_logs();
  void _exit();

  std::string _status_text() const { return varnock::_status_text(watcher_.state()); }
  std::string _tray_status() const { return varnock::_tray_status(watcher_.state()); }
  std::vector<MenuEntry> _build_menu() const { return varnock::_build_menu(watcher_.state()); }

  // For the update steps, any thread: tooltip "Varnock — Updating..." and the grey image when the
  // icon exists; the next refresh cycle redraws the normal state.
  void show_updating();
  bool settings_open() const { return settings_open_.load(); }

 private:
  void _icon_updater();
  void create_icon();
  void wait_for_tray_host();
  void apply_menu(const std::vector<MenuEntry>& entries);
  void apply_image_and_tooltip(const IconImage& image, const std::string& tooltip,
                               const std::string& icon_status);
  void on_menu_action(MenuAction action);
  void write_probe();
  void take_screenshot();
  // Runs `fn` on the GUI thread later (from any thread).
  void post(std::function<void()> fn);

  Options options_;
  WatcherControl watcher_;
  std::shared_ptr<StopSignal> _app_stop = std::make_shared<StopSignal>();
  std::mutex _menu_lock;  // around building a menu and handing it over; also guards refresh_
  IconRefresh refresh_;
  RefreshSteps refresh_steps_;
  std::thread icon_thread_;
  std::atomic<bool> icon_shown_{false};
  std::atomic<bool> settings_open_{false};
  std::shared_ptr<StopSignal> settings_done_;

  // GUI thread only.
  std::unique_ptr<QObject> context_;  // target of queued calls; deleting it drops pending ones
  QSystemTrayIcon* _icon = nullptr;   // owned by context_
  std::unique_ptr<QMenu> menu_;
  QTimer* host_timer_ = nullptr;  // owned by context_
  bool host_missing_logged_ = false;
  int menus_applied_ = 0;
  bool screenshot_started_ = false;
  std::string applied_tooltip_;
  std::string applied_status_;
  std::vector<std::string> applied_menu_;
  std::vector<std::string> tooltip_history_;  // for the probe
};

}  // namespace varnock
