#pragma once
// A clock whose time the test sets and advances. advance() moves both readings, as time passing
// does; set() and step() move the wall clock alone, as a change of the system's time does.
// Thread-safe.
#include <atomic>
#include <chrono>

#include "core/clock.h"

namespace varnock::test {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(TimePoint start = std::chrono::system_clock::now()) : now_(start) {}
  TimePoint now() const override { return now_.load(); }
  SteadyPoint steady_now() const override { return steady_.load(); }
  void set(TimePoint t) { now_.store(t); }
  void step(std::chrono::duration<double> d) {
    now_.store(now_.load() + std::chrono::duration_cast<TimePoint::duration>(d));
  }
  void advance(std::chrono::duration<double> d) {
    step(d);
    steady_.store(steady_.load() + std::chrono::duration_cast<SteadyPoint::duration>(d));
  }

 private:
  std::atomic<TimePoint> now_;
  std::atomic<SteadyPoint> steady_{SteadyPoint{} + std::chrono::hours(1)};
};

}  // namespace varnock::test
