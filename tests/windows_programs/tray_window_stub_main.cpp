// Stands in for a running Varnock tray in the installer tests: a hidden window of the tray's
// window class. Prints "ready" once the window exists.
//   tray-window-stub [--message-only] [--ignore-close]
// On WM_CLOSE it ends with status 0, unless --ignore-close, when only a forced end stops it.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

bool ignore_close = false;

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_CLOSE) {
    if (!ignore_close) PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

int main(int argc, char** argv) {
  bool message_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--message-only") == 0) message_only = true;
    if (std::strcmp(argv[i], "--ignore-close") == 0) ignore_close = true;
  }
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"VarnockTrayWindow";
  if (RegisterClassW(&window_class) == 0) return 2;
  HWND window = CreateWindowExW(0, window_class.lpszClassName, L"Varnock", 0, 0, 0, 0, 0,
                                message_only ? HWND_MESSAGE : nullptr, nullptr,
                                window_class.hInstance, nullptr);
  if (window == nullptr) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}
