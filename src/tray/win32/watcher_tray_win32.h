#pragma once
// The Win32 view of the tray: a hidden top-level window of class "VarnockTrayWindow" owns the
// notification-area icon (Shell_NotifyIconW) and runs the tray loop on the main thread; WM_CLOSE
// sent to it means Exit. The tray controller (tray_controller.h) runs the agent loop on
// "watcher", the icon-refresh loop on "icon-updater", and each "Settings..." on a
// "settings-dialog" thread. Menu, image and tooltip made on the refresh thread reach the window's
// thread as posted messages.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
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

namespace varnock {

inline constexpr const wchar_t* kTrayWindowClass = L"VarnockTrayWindow";

// `text` as the notification area takes a tooltip: at most `capacity` - 1 UTF-16 units (the rest
// of NOTIFYICONDATAW::szTip holds the terminator), cut with "…" when longer, never inside a
// surrogate pair.
std::wstring shell_tooltip(const std::string& text, size_t capacity);

// The pixels of a Windows icon made from `image`: the colour rows top-down as blue, green, red,
// alpha, and the AND mask (1 bit a pixel, rows padded to 16 bits, 1 where fully transparent).
struct IconBits {
  std::vector<uint8_t> bgra;
  std::vector<uint8_t> mask;
};
IconBits icon_bits(const IconImage& image);

// An icon with alpha from `image`; the caller destroys it (DestroyIcon). Null on failure.
HICON make_hicon(const IconImage& image);

// A menu entry's text as a menu item shows it: "&" doubled so that it is not taken as a mnemonic.
std::wstring menu_item_text(const std::string& text);

class WatcherTray {
 public:
  struct Options : TrayController::Options {
    // How long the icon is tried at start before the missing notification area is logged; it
    // is tried again every few seconds after that, and when Explorer announces a new taskbar.
    std::chrono::duration<double> tray_host_wait = std::chrono::seconds(15);
    // How long the hidden window is tried again after its first failure at start (at sign-in the
    // desktop may not be ready) before the program gives up with a message and a non-zero exit status.
    std::chrono::duration<double> window_wait = std::chrono::minutes(2);
    // Developer hook (empty: off): the JSON file of icon_updater.h, rewritten whenever menu,
    // image or tooltip are applied.
    std::string probe_path;
  };

  explicit WatcherTray(Options options, AgentLoopControl::Loop loop = {});
  ~WatcherTray();
  WatcherTray(const WatcherTray&) = delete;
  WatcherTray& operator=(const WatcherTray&) = delete;

  StatusRecord& state() { return controller_.state(); }
  void set_refresh_steps(RefreshSteps steps) { controller_.set_refresh_steps(std::move(steps)); }

  // Starts the agent loop, the window with its icon and the icon-refresh thread, then runs the
  // window's message loop until Exit. Main thread. The program's exit status: 0 after Exit, 1
  // when the window could not be made within `window_wait` of its first failure (logged and
  // shown).
  int run();

  // Menu actions: window thread; exit from any thread.
  void open_settings() { controller_.open_settings(); }
  void open_logs() { controller_.open_logs(); }
  void exit() { controller_.exit(); }

  // For the update steps, any thread: see TrayController::show_updating.
  void show_updating() { controller_.show_updating(); }
  bool settings_open() const { return controller_.settings_open(); }

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
  void post(std::function<void()> fn);
  void run_posted();
  bool add_icon();
  void remove_icon();
  void start_host_polling();
  void on_host_timer();
  void apply_menu(std::vector<MenuEntry> entries);
  void apply_image_and_tooltip(const IconImage& image, const std::string& tooltip,
                               const std::string& icon_status);
  // Opens the menu at `at` (screen coordinates) and runs the chosen action.
  void show_menu(POINT at);
  void finish();
  void write_probe();

  Options options_;
  TrayController controller_;
  std::atomic<bool> icon_shown_{false};
  std::atomic<DWORD> settings_thread_{0};

  std::mutex post_mutex_;  // guards the two below
  std::deque<std::function<void()>> posted_;
  HWND hwnd_ = nullptr;

  // Window thread only.
  UINT taskbar_created_ = 0;
  HICON icon_ = nullptr;
  std::wstring tip_;
  std::vector<MenuEntry> menu_;
  bool icon_added_ = false;
  bool shell_version4_ = false;  // the shell speaks NOTIFYICON_VERSION_4
  bool menu_open_ = false;
  bool host_missing_logged_ = false;
  std::chrono::steady_clock::time_point host_wait_started_;
  TrayProbe applied_;  // what was applied, for the probe
};

}  // namespace varnock
