// varnock-settings.exe: opens the settings dialog by hand, as the tray would. Exit status 0 when
// the user saved, 1 when cancelled, 2 on a usage error. --save-as-shown presses the window's own
// Save button once it is shown (a message box that Save raises is written to the standard output;
// a warning that asks is answered Yes, any other box is closed and the dialog cancelled), so the
// bytes a plain Save writes can be compared.
#include <windows.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/paths.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "settings_dialog/win32/settings_window_win32.h"

namespace {

// Writes to the inherited standard handle; a program started from Explorer has none, and then
// the text is shown in a message box.
void report(DWORD std_handle, const std::string& text, bool box_without_handle) {
  HANDLE h = GetStdHandle(std_handle);
  DWORD written = 0;
  if (h != nullptr && h != INVALID_HANDLE_VALUE &&
      WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    return;
  }
  if (box_without_handle) {
    MessageBoxW(nullptr, varnock::platform::widen(text).c_str(), L"varnock-settings",
                std_handle == STD_ERROR_HANDLE ? MB_OK | MB_ICONERROR : MB_OK);
  }
}

HWND own_window(const wchar_t* cls, HWND owner) {
  struct Search {
    const wchar_t* cls;
    HWND owner;
    HWND found;
  } search{cls, owner, nullptr};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        wchar_t name[64] = {};
        GetClassNameW(hwnd, name, 64);
        if (lstrcmpW(name, s->cls) != 0 || !IsWindowVisible(hwnd)) return TRUE;
        if (s->owner != nullptr && GetWindow(hwnd, GW_OWNER) != s->owner) return TRUE;
        s->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// Presses Save once the dialog is shown, then closes whatever message box Save raises (and the
// dialog after it). Runs on a timer of the dialog's own thread, so it sees that thread's windows.
struct SaveAsShown {
  static inline HWND root = nullptr;
  static inline bool pressed = false;
  static inline HWND answered = nullptr;
  static inline std::chrono::steady_clock::time_point start;

  static void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
    if (!pressed) {
      root = own_window(varnock::kSettingsWindowClass, nullptr);
      if (root == nullptr) return;
      pressed = true;
      PostMessageW(root, WM_COMMAND, MAKEWPARAM(varnock::kSettingsSaveButtonId, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(root, varnock::kSettingsSaveButtonId)));
      return;
    }
    if (!IsWindow(root)) return;
    if (HWND box = own_window(L"#32770", root)) {
      wchar_t title[128] = {};
      GetWindowTextW(box, title, 128);
      wchar_t text[1024] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 1024);  // a message box's text
      if (box == answered) return;               // a warning answered Yes, still on its way out
      report(STD_OUTPUT_HANDLE,
             varnock::platform::narrow(title) + ": " + varnock::platform::narrow(text) + "\n",
             false);
      // A warning that asks is accepted, as the user would who saves what the window shows.
      if (GetDlgItem(box, IDYES) != nullptr) {
        answered = box;
        PostMessageW(box, WM_COMMAND, IDYES, 0);
        return;
      }
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      PostMessageW(root, WM_CLOSE, 0, 0);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Varnock settings dialog", "varnock-settings"};
  bool wizard = false;
  bool save_as_shown = false;
  std::string config_path = varnock::config_file(varnock::ConfigReader::Tray);
  cli.add_flag("--wizard", wizard, "open as the first-run wizard");
  cli.add_flag("--save-as-shown", save_as_shown,
               "press Save as soon as the window is shown (compares what Save writes)");
  cli.add_option("config", config_path, "configuration file (default: the tray's config.json)");
  try {
    varnock::platform::ProgramArguments args(argc, argv);
    cli.parse(args.argc(), args.argv());
  } catch (const CLI::CallForHelp&) {
    report(STD_OUTPUT_HANDLE, cli.help(), true);
    return 0;
  } catch (const CLI::ParseError& e) {
    report(STD_ERROR_HANDLE,
           std::string("Usage: varnock-settings [--wizard] [config]\nvarnock-settings: ") +
               e.what() + "\n",
           true);
    return 2;
  }
  UINT_PTR timer = 0;
  if (save_as_shown) timer = SetTimer(nullptr, 0, 100, SaveAsShown::tick);
  const bool saved = varnock::show_dialog(config_path, wizard);
  if (timer != 0) KillTimer(nullptr, timer);
  if (save_as_shown && !saved) {
    // Says which step went wrong, so that a comparison that fails can be told apart.
    report(STD_ERROR_HANDLE,
           SaveAsShown::pressed ? "varnock-settings: Save was pressed; the window closed unsaved\n"
                                : "varnock-settings: the window was never shown\n",
           false);
  }
  return saved ? 0 : 1;
}
