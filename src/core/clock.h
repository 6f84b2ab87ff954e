#pragma once
// The one seam for time: rules that depend on time (intervals, quiescence, grace, ages) take a
// Clock so tests can set the time instead of sleeping. The wall clock is the default. Two
// readings: now(), the wall clock, for what is shown and sent and for file ages; steady_now(),
// for spacing (intervals, waits), which a change of the wall clock never moves.
#include <chrono>
#include <optional>

namespace varnock {

using TimePoint = std::chrono::system_clock::time_point;
using SteadyPoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual SteadyPoint steady_now() const { return std::chrono::steady_clock::now(); }
};

// Whether at least `interval` seconds have passed on the steady clock since `last` (always, when
// there was no last time).
bool interval_passed(const std::optional<SteadyPoint>& last, SteadyPoint now, double interval);

// Notices the wall clock being set: between two readings, how far it moved beyond the time that
// really passed (steady clock). Not thread-safe; one per loop.
class WallClockWatch {
 public:
  // The move since the previous reading, when it is larger than `threshold` either way.
  std::optional<std::chrono::seconds> moved(const Clock& clock, std::chrono::seconds threshold);

 private:
  std::optional<TimePoint> last_wall_;
  SteadyPoint last_steady_{};
};

// The real wall clock; shared, thread-safe.
const Clock& wall_clock();

// Seconds since the epoch with fraction, as interval decisions use them.
double epoch_seconds(TimePoint t);

}  // namespace varnock
