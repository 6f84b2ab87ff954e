#pragma once
// The Qt view of the tray: the notification-area icon with its menu on the GUI (main) thread over
// the tray controller (tray_controller.h), which runs the agent loop on "watcher", the
// icon-refresh thread "icon-updater" and the menu actions. Everything it shows comes from
// tray_model.h; this class only hands it to Qt. Menu, image and tooltip made on other threads
// reach the GUI thread through queued calls.
//
// Update seam: set_refresh_steps() installs the update schedule (update_refresh_steps of
// icon_updater.h, over `state()`, `show_updating()` and `exit()`), run by the icon-refresh loop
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
#include "tray/agent_loop_control.h"
#include "tray/icon_updater.h"
#include "tray/tray_controller.h"
#include "tray/tray_model.h"

class QObject;
class QSystemTrayIcon;
class QMenu;
class QTimer;

namespace varnock {

class WatcherTray {
 public:
  struct Options : TrayController::Options {
    // How long to wait for a notification area at start before going on without an icon.
    std::chrono::duration<double> tray_host_wait = std::chrono::seconds(15);
    // Developer hooks (empty: off). probe_path: a JSON file rewritten with the icon's place on
    // screen, icon status, tooltip, every tooltip applied so far, menu texts whenever they are
    // applied, and the open menu's entries with their places while it is open. screenshot_path:
    // after a few refresh cycles the menu is opened beside the icon, the screen around both is
    // saved there as PNG, and the program exits.
    std::string probe_path;
    std::string screenshot_path;
  };

  // Needs a QApplication on the calling thread, which becomes the GUI thread. `loop` replaces
  // run_watcher (tests).
  explicit WatcherTray(Options options, AgentLoopControl::Loop loop = {});
  // Stops everything started here; waits only for the icon-refresh thread and, briefly, for an
  // open settings thread.
  ~WatcherTray();
  WatcherTray(const WatcherTray&) = delete;
  WatcherTray& operator=(const WatcherTray&) = delete;

  StatusRecord& state() { return controller_.state(); }
  std::shared_ptr<StopSignal> stop_event() const { return controller_.stop_event(); }
  const std::shared_ptr<StopSignal>& app_stop() const { return controller_.app_stop(); }
  void set_refresh_steps(RefreshSteps steps) { controller_.set_refresh_steps(std::move(steps)); }

  // Starts the agent loop, the icon (once a notification area exists) and the icon-refresh
  // thread, then runs the GUI event loop until exit. GUI thread.
  void run();

  void start_watcher() { controller_.start_watcher(); }
  void stop_watcher() { controller_.stop_watcher(); }
  void restart_watcher() { controller_.restart_watcher(); }

  // Menu actions, GUI thread; exit from any thread.
  void open_settings() { controller_.open_settings(); }
  void open_logs() { controller_.open_logs(); }
  void exit() { controller_.exit(); }

  std::string status_text() const { return varnock::status_text(controller_.state()); }
  std::string tray_status() const { return varnock::tray_status(controller_.state()); }
  std::vector<MenuEntry> build_menu() const { return varnock::build_menu(controller_.state()); }

  // For the update steps, any thread: see TrayController::show_updating.
  void show_updating() { controller_.show_updating(); }
  bool settings_open() const { return controller_.settings_open(); }

 private:
  void create_icon();
  void wait_for_tray_host();
  void apply_menu(const std::vector<MenuEntry>& entries);
  void apply_image_and_tooltip(const IconImage& image, const std::string& tooltip,
                               const std::string& icon_status);
  void write_probe();
  void take_screenshot();
  // Runs `fn` on the GUI thread later (from any thread).
  void post(std::function<void()> fn);

  Options options_;
  TrayController controller_;
  std::atomic<bool> icon_shown_{false};

  // GUI thread only.
  std::unique_ptr<QObject> context_;  // target of queued calls; deleting it drops pending ones
  QSystemTrayIcon* icon_ = nullptr;   // owned by context_
  std::unique_ptr<QMenu> menu_;
  QTimer* host_timer_ = nullptr;  // owned by context_
  bool host_missing_logged_ = false;
  int menus_applied_ = 0;
  bool screenshot_started_ = false;
  TrayProbe applied_;       // what was applied, for the probe
  bool menu_open_ = false;  // for the probe
};

}  // namespace varnock
