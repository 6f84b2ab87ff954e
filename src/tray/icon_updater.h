#pragma once
// The tray's icon-refresh loop and its developer probe, shared by the Qt and the Win32 views. The
// loop runs on the thread "icon-updater": every cycle it builds the menu under the menu lock and
// hands it to the view, hands over image and tooltip when the icon status changed, then runs the
// update steps and waits for the application stop signal. The view's callbacks only queue work
// for the GUI thread; nothing here touches a GUI toolkit.
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/status_record.h"
#include "core/stop_signal.h"
#include "tray/tray_model.h"
#include "update/update_check.h"

namespace varnock {

// The self-update's part of the loop: `before_first_cycle` once, `after_cycle` once per cycle
// after the icon work and before the wait; false from it ends the loop. `updating`, when set,
// tells whether an update is being installed beside the loop: the tooltip then says
// "Varnock — Updating..." while the menu's status line and the colour go on following the status
// record.
struct RefreshSteps {
  std::function<void()> before_first_cycle;
  std::function<bool()> after_cycle;
  std::function<bool()> updating = nullptr;
  // The operator's "Check for Updates", from any thread: taken by the next cycle.
  std::function<void()> check_now = nullptr;
};

// The update schedule (update_schedule.h) as refresh steps: made before the first cycle (its
// start line), run every cycle; its attempts run on their own thread, so the loop keeps
// refreshing during a download. `show_updating` shows the updating state on the icon;
// `end_program` ends the program in order once the swap script runs (from the attempt's
// thread). `settings_open`, when given, tells whether the tray's settings window is open: the
// update then waits for it to close.
RefreshSteps update_refresh_steps(StatusRecord& state, std::function<void()> show_updating,
                                  std::function<void()> end_program,
                                  UpdaterContext context = default_updater_context(),
                                  std::function<bool()> settings_open = nullptr);

// What the loop hands to the view; each is called on the refresh thread and must not block on
// the GUI thread.
struct IconView {
  std::function<bool()> has_icon;
  // Called with the menu lock held.
  std::function<void(std::vector<MenuEntry>)> apply_menu;
  std::function<void(IconImage image, std::string tooltip, std::string icon_status)> apply_image;
};

struct IconLoop {
  StatusRecord* state = nullptr;
  IconRefresh* refresh = nullptr;  // owned by the loop's thread; guarded by menu_lock
  std::mutex* menu_lock = nullptr;
  const StopSignal* app_stop = nullptr;
  std::chrono::duration<double> interval = std::chrono::seconds(10);
};

// Runs until the application stop signal is set or an update step ends the loop.
void run_icon_updater(const IconLoop& loop, const IconView& view, const RefreshSteps& steps);

// What the developer hook VARNOCK_TRAY_PROBE writes: the icon's place on screen (x, y, width,
// height; none when unknown), icon status, tooltip, every tooltip applied so far and the menu's
// texts (separators left out).
struct TrayProbe {
  bool icon = false;
  std::optional<std::array<int, 4>> icon_geometry;
  bool tray_host_missing_logged = false;
  std::string icon_status;
  std::string tooltip;
  std::vector<std::string> tooltips;
  std::vector<std::string> menu;
  // While the menu is open: each entry that is not a separator, with its place on screen (x, y,
  // width, height), so a test can click it once it is really there.
  struct OpenMenuItem {
    std::string text;
    std::array<int, 4> geometry{};
  };
  std::vector<OpenMenuItem> open_menu;
};

// Records in `probe` what a view has just applied: the tooltip and icon status, and the tooltip in
// the history (the first 100 are kept).
void note_applied_look(TrayProbe& probe, const std::string& tooltip,
                       const std::string& icon_status);

// Replaces the file at `path` (through a temporary beside it, so a reader never sees half of it).
void write_tray_probe(const std::string& path, const TrayProbe& probe);

// The texts of the entries that are not separators.
std::vector<std::string> menu_texts(const std::vector<MenuEntry>& entries);

}  // namespace varnock
