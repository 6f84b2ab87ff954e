#include <windows.h>

#include <atomic>

#include "platform/platform.h"

namespace varnock::platform {
namespace {

std::atomic<void (*)()> g_handler{nullptr};
std::atomic<bool> g_called{false};

// Windows runs this on a thread of its own. After a close, log-off or shut-down event the process
// ends when it returns, so the handler's work is done before that.
BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (!g_called.exchange(true)) {
        if (auto* handler = g_handler.load()) handler();
      }
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void on_interrupt(void (*handler)()) {
  g_handler = handler;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace varnock::platform
