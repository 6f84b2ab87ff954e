/*
 * Supplies the real clock as one shared instance, the steady-clock interval test, and a detector
 * that compares wall and steady time between calls to notice the wall clock being set.
 */
#include "core/clock.h"

namespace varnock {
namespace {
class WallClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& wall_clock() {
  // A function-local static is built once, and its first use is thread-safe under C++11.
  static const WallClock kClock;
  return kClock;
}

bool interval_passed(const std::optional<SteadyPoint>& last, SteadyPoint now, double interval) {
  return !last || std::chrono::duration<double>(now - *last).count() >= interval;
}

std::optional<std::chrono::seconds> WallClockWatch::moved(const Clock& clock,
                                                          std::chrono::seconds threshold) {
  const TimePoint wall = clock.now();
  const SteadyPoint steady = clock.steady_now();
  std::optional<std::chrono::seconds> result;
  // The first call only records a reading and reports nothing.
  if (last_wall_) {
    // Wall movement minus real movement: the wall moved 3600 s while 10 s passed, giving a jump of
    // 3590 s.
    const auto jump = std::chrono::duration_cast<std::chrono::seconds>((wall - *last_wall_) -
                                                                       (steady - last_steady_));
    if (jump > threshold || jump < -threshold) result = jump;
  }
  // Each call records its reading, so a jump is reported once and not again on the next call.
  last_wall_ = wall;
  last_steady_ = steady;
  return result;
}

double epoch_seconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace varnock
