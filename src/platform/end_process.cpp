#include <cstdlib>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define VARNOCK_CHECK_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOCK_CHECK_LEAKS 1
#endif
#endif

#ifdef VARNOCK_CHECK_LEAKS
#include <sanitizer/lsan_interface.h>
#endif

#ifdef VARNOCK_CHECK_LEAKS
// The sanitizer asks for this at start. Libraries of the desktop keep caches that only their own
// shutdown frees, which a quick end never runs: libdbus (the desktop bus, which Qt's tray icon
// uses from a thread of its own) a message buffer, fontconfig its font patterns. Not leaks of
// this program.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}
#endif

namespace varnock::platform {

void end_process(int status) {
#ifdef VARNOCK_CHECK_LEAKS
  // Leaves when ASAN_OPTIONS has detect_leaks=0; ends the process when it finds a leak.
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace varnock::platform
