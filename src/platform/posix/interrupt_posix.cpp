#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/platform.h"

namespace varnock::platform {

void on_interrupt(void (*handler)()) {
  // Blocked signals stay pending until the waiting thread takes them, so the handler runs in a
  // normal thread instead of a signal context. Threads started later inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, handler] {
    int received = 0;
    while (sigwait(&signals, &received) != 0) {
    }
    handler();
  }).detach();
}

}  // namespace varnock::platform
