// varnock.exe: the tray program. Fixes the configuration path and creates its folder, lets one
// copy run per configuration folder, shows the first-run wizard when there is no configuration
// yet, then runs the tray until Exit (the menu, or WM_CLOSE sent to its window). Exit status 0 on
// every orderly end; 1 when the tray's window cannot be made.
#include <windows.h>

#include <cstdlib>

#include "core/paths.h"
#include "platform/platform.h"
#include "settings_dialog/win32/settings_window_win32.h"
#include "tray/icon_updater.h"
#include "tray/tray_start.h"
#include "tray/win32/watcher_tray_win32.h"

namespace {

// A warning box without a visible owner; the hidden owner goes when the box is closed.
void show_cancel_message() {
  HWND owner = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"Varnock", WS_POPUP, 0, 0, 0, 0,
                               nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  MessageBoxW(owner, L"No configuration was saved.\nThe application will now exit.", L"Varnock",
              MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
  if (owner != nullptr) DestroyWindow(owner);
}

}  // namespace

int main() {
  const varnock::TrayStart start = varnock::claim_tray_start();
  if (start.another_copy_runs()) return 0;
  const std::string& config_path = start.config_path;

  const bool ready = varnock::ensure_config(
      config_path, [](const std::string& path) { return varnock::show_dialog(path, true); },
      [] { show_cancel_message(); });
  if (!ready) return 0;

  varnock::WatcherTray::Options options;
  options.config_path = config_path;
  options.program_folder = varnock::folder_part(varnock::platform::executable_path());
  // Developer hook for the end-to-end tests and the README picture.
  options.probe_path = varnock::platform::env_value("VARNOCK_TRAY_PROBE").value_or("");
  // Developer hook for the end-to-end test of a desktop that takes no window: seconds.
  if (const auto wait = varnock::platform::env_value("VARNOCK_TRAY_WINDOW_WAIT")) {
    options.window_wait = std::chrono::seconds(std::atoi(wait->c_str()));
  }

  auto* tray = new varnock::WatcherTray(options);
  tray->set_refresh_steps(varnock::update_refresh_steps(
      tray->state(), [tray] { tray->show_updating(); }, [tray] { tray->exit(); },
      varnock::default_updater_context(), [tray] { return tray->settings_open(); }));
  const int status = tray->run();
  varnock::end_tray_program(status);
}
