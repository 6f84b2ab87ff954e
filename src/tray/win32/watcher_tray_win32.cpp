#include "tray/win32/watcher_tray_win32.h"

#include <shellapi.h>

#include <algorithm>
#include <iterator>

#include "log/agent_log.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "platform/windows/wide.h"
#include "settings_dialog/win32/settings_window_win32.h"
#include "tray/tray_start.h"

namespace varnock {
namespace {

constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kRunPosted = WM_APP + 2;
constexpr UINT kIconId = 1;
constexpr UINT_PTR kHostTimer = 1;
constexpr UINT kHostPollMs = 250;
// Once the first wait is over, a notification area that appears later is still looked for.
constexpr UINT kLateHostPollMs = 5000;
// Menu item identifiers of the three actions; text entries get none.
constexpr UINT kCommandSettings = 1;
constexpr UINT kCommandLogs = 2;
constexpr UINT kCommandExit = 3;
constexpr UINT kCommandDetails = 4;
constexpr UINT kCommandCheckUpdates = 5;
constexpr UINT kCommandSendHeld = 6;
constexpr UINT kCommandSaveDiagnostics = 7;
constexpr UINT kCommandHelp = 8;

UINT command_of(MenuAction action) {
  switch (action) {
    case MenuAction::OpenSettings:
      return kCommandSettings;
    case MenuAction::OpenLogs:
      return kCommandLogs;
    case MenuAction::Exit:
      return kCommandExit;
    case MenuAction::ShowDetails:
      return kCommandDetails;
    case MenuAction::CheckForUpdates:
      return kCommandCheckUpdates;
    case MenuAction::SendHeldHistory:
      return kCommandSendHeld;
    case MenuAction::SaveDiagnostics:
      return kCommandSaveDiagnostics;
    case MenuAction::OpenHelp:
      return kCommandHelp;
    case MenuAction::None:
      break;
  }
  return 0;
}

MenuAction action_of(UINT command) {
  switch (command) {
    case kCommandSettings:
      return MenuAction::OpenSettings;
    case kCommandLogs:
      return MenuAction::OpenLogs;
    case kCommandExit:
      return MenuAction::Exit;
    case kCommandDetails:
      return MenuAction::ShowDetails;
    case kCommandCheckUpdates:
      return MenuAction::CheckForUpdates;
    case kCommandSendHeld:
      return MenuAction::SendHeldHistory;
    case kCommandSaveDiagnostics:
      return MenuAction::SaveDiagnostics;
    case kCommandHelp:
      return MenuAction::OpenHelp;
    default:
      return MenuAction::None;
  }
}

BOOL CALLBACK bring_forward(HWND hwnd, LPARAM) {
  if (!IsWindowVisible(hwnd)) return TRUE;
  if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
  SetForegroundWindow(hwnd);
  return FALSE;
}

}  // namespace

std::wstring shell_tooltip(const std::string& text, size_t capacity) {
  std::wstring wide = platform::widen(text);
  if (capacity == 0) return {};
  const size_t room = capacity - 1;
  if (wide.size() <= room) return wide;
  if (room == 0) return {};
  size_t keep = room - 1;  // one unit for the ellipsis
  // A high surrogate at the cut would leave half a character.
  if (keep > 0 && wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) --keep;
  wide.resize(keep);
  wide += L'\u2026';
  return wide;
}

IconBits icon_bits(const IconImage& image) {
  const size_t size = static_cast<size_t>(image.size);
  const size_t mask_stride = (size + 15) / 16 * 2;
  IconBits bits{std::vector<uint8_t>(size * size * 4), std::vector<uint8_t>(mask_stride * size)};
  for (size_t y = 0; y < size; ++y) {
    for (size_t x = 0; x < size; ++x) {
      const uint8_t* in = &image.rgba[(y * size + x) * 4];
      uint8_t* out = &bits.bgra[(y * size + x) * 4];
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
      if (in[3] == 0) bits.mask[y * mask_stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
  }
  return bits;
}

HICON make_hicon(const IconImage& image) {
  const IconBits bits = icon_bits(image);
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = image.size;
  header.bV5Height = -image.size;  // top-down rows, as the image holds them
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* pixels = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &pixels, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  std::copy(bits.bgra.begin(), bits.bgra.end(), static_cast<uint8_t*>(pixels));
  HBITMAP mask = CreateBitmap(image.size, image.size, 1, 1, bits.mask.data());
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = colour;
  info.hbmMask = mask;
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(colour);
  if (mask != nullptr) DeleteObject(mask);
  return icon;
}

std::wstring menu_item_text(const std::string& text) {
  std::wstring out;
  for (wchar_t c : platform::widen(text)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

WatcherTray::WatcherTray(Options options, AgentLoopControl::Loop loop)
    : options_(std::move(options)), controller_(options_, std::move(loop)) {
  TrayViewHooks hooks;
  hooks.has_icon = [this] { return icon_shown_.load(); };
  hooks.apply_menu = [this](std::vector<MenuEntry> menu) {
    post([this, menu = std::move(menu)]() mutable { apply_menu(std::move(menu)); });
  };
  hooks.apply_image = [this](IconImage image, std::string tooltip, std::string status) {
    post([this, image = std::move(image), tooltip = std::move(tooltip),
          status = std::move(status)] { apply_image_and_tooltip(image, tooltip, status); });
  };
  // The dialog runs its own message loop on the settings thread; the tray's window stays
  // responsive.
  hooks.show_settings = [this](const std::string& path) {
    settings_thread_ = GetCurrentThreadId();
    const bool saved = show_dialog(path, false);
    settings_thread_ = 0;
    return saved;
  };
  hooks.bring_settings_forward = [this] {
    if (const DWORD thread = settings_thread_.load()) EnumThreadWindows(thread, bring_forward, 0);
  };
  hooks.end_view = [this] { post([this] { finish(); }); };
  // The box has a message loop of its own on its own thread: neither the tray nor the caller
  // waits for the user.
  hooks.show_message = [](const std::string& text) {
    start_background_thread("message", [wide = platform::widen(text)] {
      MessageBoxW(nullptr, wide.c_str(), L"Varnock", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
    });
  };
  controller_.set_view(std::move(hooks));
}

WatcherTray::~WatcherTray() {
  controller_.shutdown();
  {
    std::lock_guard lock(post_mutex_);
    posted_.clear();
  }
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  if (icon_ != nullptr) DestroyIcon(icon_);
}

int WatcherTray::run() {
  controller_.start_watcher();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = instance;
  window_class.lpszClassName = kTrayWindowClass;
  RegisterClassExW(&window_class);
  taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // A top-level window that is never shown, not a message-only one: only top-level windows hear
  // the "TaskbarCreated" broadcast and can be found by class to be sent WM_CLOSE.
  // At sign-in the desktop may not take windows yet: tried again for a while, said once. The
  // while counts from the first failure: a first try that alone outlasts it (Wine starting its
  // desktop on a busy machine) still gets its second.
  std::chrono::steady_clock::time_point first_failed{};
  DWORD first_error = 0;
  HWND hwnd = nullptr;
  for (;;) {
    // A failure that sets no code must not report the one an earlier call left behind (the log
    // write's "already exists" of its folder, say).
    SetLastError(0);
    hwnd = CreateWindowExW(0, kTrayWindowClass, L"Varnock", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                           nullptr, instance, this);
    if (hwnd != nullptr) break;
    const DWORD error = GetLastError();  // before anything else can change it
    // Some desktops (Wine without a display, say) fail without setting a code.
    const std::string why =
        error == 0 ? "Windows gave no error code" : "Windows error " + std::to_string(error);
    const LogTarget target = log_target(state(), options_.config_path);
    if (first_error != 0 &&
        std::chrono::steady_clock::now() - first_failed >= options_.window_wait) {
      const std::string line =
          "[error] The tray window could not be made (" + why + "); Varnock exits";
      log_message(target.path, target.enabled, line);
      MessageBoxW(nullptr,
                  platform::widen("Varnock could not start its tray icon (" + why +
                                  ") and has stopped. Start it again from the Start menu.\n\n"
                                  "Details are in the agent log.")
                      .c_str(),
                  L"Varnock", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
      controller_.exit();
      return 1;
    }
    if (first_error == 0) {
      first_error = error == 0 ? 1 : error;
      first_failed = std::chrono::steady_clock::now();
      log_message(target.path, target.enabled,
                  "[info] The tray window could not be made yet (" + why + "); trying again");
    }
    Sleep(2000);
  }
  if (first_error != 0) {
    const LogTarget target = log_target(state(), options_.config_path);
    log_message(target.path, target.enabled, "[info] The tray window is made");
  }
  {
    std::lock_guard lock(post_mutex_);
    hwnd_ = hwnd;
  }

  icon_ = make_hicon(make_icon("starting"));
  note_applied_look(applied_, kStartingTooltip, "starting");
  tip_ = shell_tooltip(kStartingTooltip, std::size(NOTIFYICONDATAW{}.szTip));
  menu_ = build_menu(state());
  if (!add_icon()) start_host_polling();
  write_probe();

  controller_.start_icon_updater();

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return 0;
}

LRESULT CALLBACK WatcherTray::window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* tray = reinterpret_cast<WatcherTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (tray == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  return tray->handle(hwnd, msg, wparam, lparam);
}

LRESULT WatcherTray::handle(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == taskbar_created_ && taskbar_created_ != 0) {
    // Explorer restarted or started late, or the taskbar was remade: the icon is added anew.
    remove_icon();
    if (add_icon()) {
      KillTimer(hwnd, kHostTimer);
    } else {
      start_host_polling();
    }
    return 0;
  }
  switch (msg) {
    case kRunPosted:
      run_posted();
      return 0;
    case kTrayCallback:
      if (shell_version4_) {
        // The shell sends WM_CONTEXTMENU for a right click and for the keyboard (Shift+F10 or
        // the menu key on a focused icon), with the icon's anchor point.
        if (LOWORD(lparam) == WM_CONTEXTMENU) {
          show_menu(POINT{static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam))});
        }
      } else if (lparam == WM_RBUTTONUP) {
        POINT at{};
        GetCursorPos(&at);
        show_menu(at);
      }
      return 0;
    case WM_TIMER:
      if (wparam == kHostTimer) on_host_timer();
      return 0;
    case WM_CLOSE:
      exit();
      return 0;
    case WM_ENDSESSION:
      // The session ends: the icon goes now, since the process may be ended as soon as this
      // returns, before a posted finish could run.
      if (wparam) {
        exit();
        if (icon_added_) remove_icon();
      }
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

void WatcherTray::post(std::function<void()> fn) {
  HWND hwnd;
  {
    std::lock_guard lock(post_mutex_);
    if (hwnd_ == nullptr) return;
    hwnd = hwnd_;
    posted_.push_back(std::move(fn));
  }
  PostMessageW(hwnd, kRunPosted, 0, 0);
}

void WatcherTray::run_posted() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(post_mutex_);
    work.swap(posted_);
  }
  for (auto& fn : work) fn();
}

bool WatcherTray::add_icon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd_;
  data.uID = kIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kTrayCallback;
  data.hIcon = icon_;
  tip_.copy(data.szTip, std::size(data.szTip) - 1);
  icon_added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (icon_added_) {
    data.uVersion = NOTIFYICON_VERSION_4;
    shell_version4_ = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    icon_shown_ = true;
    write_probe();
  }
  return icon_added_;
}

// Looks for a notification area again and again: quickly while the wait at start runs, slowly
// once its end has been logged. The wait counts from now.
void WatcherTray::start_host_polling() {
  host_wait_started_ = std::chrono::steady_clock::now();
  SetTimer(hwnd_, kHostTimer, host_missing_logged_ ? kLateHostPollMs : kHostPollMs, nullptr);
}

void WatcherTray::on_host_timer() {
  if (add_icon()) {
    KillTimer(hwnd_, kHostTimer);
    return;
  }
  if (!host_missing_logged_ &&
      std::chrono::steady_clock::now() - host_wait_started_ >= options_.tray_host_wait) {
    host_missing_logged_ = true;
    const LogTarget target = log_target(options_.config_path);
    log_message(target.path, target.enabled, kNoTrayHostLine);
    write_probe();
    SetTimer(hwnd_, kHostTimer, kLateHostPollMs, nullptr);
  }
}

void WatcherTray::apply_menu(std::vector<MenuEntry> entries) {
  // The menu is made from these when it opens; one already open keeps what it shows.
  menu_ = std::move(entries);
  write_probe();
}

void WatcherTray::apply_image_and_tooltip(const IconImage& image, const std::string& tooltip,
                                          const std::string& icon_status) {
  HICON icon = make_hicon(image);
  if (icon == nullptr) return;
  if (icon_ != nullptr) DestroyIcon(icon_);
  icon_ = icon;
  tip_ = shell_tooltip(tooltip, std::size(NOTIFYICONDATAW{}.szTip));
  note_applied_look(applied_, tooltip, icon_status);
  if (icon_added_) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = hwnd_;
    data.uID = kIconId;
    data.uFlags = NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.hIcon = icon_;
    tip_.copy(data.szTip, std::size(data.szTip) - 1);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }
  write_probe();
}

void WatcherTray::show_menu(POINT at) {
  if (menu_open_ || hwnd_ == nullptr) return;
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  for (const MenuEntry& entry : menu_) {
    if (entry.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    const UINT flags = MF_STRING | (entry.enabled ? MF_ENABLED : MF_GRAYED);
    // A menu item holds one line: a two-line status text takes one item a line.
    size_t start = 0;
    for (;;) {
      const size_t end = entry.text.find('\n', start);
      const std::string line = entry.text.substr(start, end - start);
      AppendMenuW(menu, flags, command_of(entry.action), menu_item_text(line).c_str());
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // The menu opens above the icon and leaves it in sight: the icon's rectangle where the shell
  // tells it, else a small-icon square around the anchor point.
  RECT exclude{};
  NOTIFYICONIDENTIFIER id{};
  id.cbSize = sizeof id;
  id.hWnd = hwnd_;
  id.uID = kIconId;
  if (FAILED(Shell_NotifyIconGetRect(&id, &exclude))) {
    const int half = GetSystemMetrics(SM_CYSMICON) / 2;
    exclude = RECT{at.x - half, at.y - half, at.x + half, at.y + half};
  }
  // Anchored at the rectangle's top as well, for menus that do not honour the exclusion.
  at.y = exclude.top;
  TPMPARAMS params{};
  params.cbSize = sizeof params;
  params.rcExclude = exclude;
  const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  // The menu closes when the user clicks elsewhere only if its owner is the foreground window.
  SetForegroundWindow(hwnd_);
  menu_open_ = true;
  const UINT command = static_cast<UINT>(TrackPopupMenuEx(
      menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_VERTICAL | align,
      at.x, at.y, hwnd_, &params));
  menu_open_ = false;
  if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_NULL, 0, 0);  // lets the menu close at once
  DestroyMenu(menu);
  controller_.on_menu_action(action_of(command));
}

void WatcherTray::remove_icon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = hwnd_;
  data.uID = kIconId;
  Shell_NotifyIconW(NIM_DELETE, &data);
  icon_added_ = false;
}

void WatcherTray::finish() {
  if (icon_added_) remove_icon();
  icon_shown_ = false;
  HWND hwnd;
  {
    std::lock_guard lock(post_mutex_);
    hwnd = hwnd_;
    hwnd_ = nullptr;  // later posts are dropped
    posted_.clear();
  }
  DestroyWindow(hwnd);  // WM_DESTROY ends the message loop
}

void WatcherTray::write_probe() {
  if (options_.probe_path.empty()) return;
  TrayProbe probe = applied_;
  probe.icon = icon_added_;
  if (icon_added_) {
    NOTIFYICONIDENTIFIER id{};
    id.cbSize = sizeof id;
    id.hWnd = hwnd_;
    id.uID = kIconId;
    RECT rect{};
    if (SUCCEEDED(Shell_NotifyIconGetRect(&id, &rect))) {
      probe.icon_geometry =
          std::array<int, 4>{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
    }
  }
  probe.tray_host_missing_logged = host_missing_logged_;
  probe.menu = menu_texts(menu_);
  write_tray_probe(options_.probe_path, probe);
}

}  // namespace varnock
