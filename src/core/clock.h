#pragma once
// The one seam for time: rules that depend on time (intervals, quiescence, grace, ages) take a
// Clock so tests can set the time instead of sleeping. The wall clock is the default.
#include <chrono>

namespace varnock {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

// The real wall clock; shared, thread-safe.
const Clock& wall_clock();

// Seconds since the epoch with fraction, as interval decisions use them.
double epoch_seconds(TimePoint t);

}  // namespace varnock
