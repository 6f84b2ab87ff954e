#pragma once
// A clock whose time the test sets and advances. Thread-safe.
#include <atomic>
#include <chrono>

#include "core/clock.h"

namespace varnock::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = std::chrono::system_clock::now()) : now_(start) {}
  TimePoint now() const override { return now_.load(); }
  void set(TimePoint t) { now_.store(t); }
  void advance(std::chrono::duration<double> d) {
    now_.store(now_.load() + std::chrono::duration_cast<TimePoint::duration>(d));
  }

 private:
  std::atomic<TimePoint> now_;
};

}  // namespace varnock::test
