/*
 * Guards one boolean with a mutex and a condition variable. set writes it under the lock and wakes
 * every waiter; wait_for sleeps until it is true or a steady-clock deadline passes.
 */
#include "core/stop_signal.h"

#include <algorithm>

namespace varnock {

void StopSignal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  // The predicate in wait_for rechecks set_, so a wake without a notify, or a set() before the
  // wait starts, is still seen.
  cv_.notify_all();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopSignal::wait_for(std::chrono::duration<double> timeout) const {
  // About 31 years: beyond this a steady_clock deadline could overflow.
  constexpr double kMaxSeconds = 1e9;
  // Example: -5 s becomes 0, so the flag is checked once; 1e300 s becomes 1e9 s.
  const double secs = std::clamp(timeout.count(), 0.0, kMaxSeconds);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(secs));
  std::unique_lock lock(mutex_);
  return cv_.wait_until(lock, deadline, [this] { return set_; });
}

}  // namespace varnock
