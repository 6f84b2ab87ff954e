/*
 * Polls the condition every 5 ms until it holds or a steady-clock deadline passes. It checks the
 * condition once more at the deadline, so a success that arrives during the last sleep still
 * counts.
 */
#include <thread>

#include "process.h"

namespace varnock::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::duration<double> timeout) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  while (true) {
    if (condition()) return true;
    // A zero or negative timeout still gets two checks of the condition before giving up.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace varnock::test
