#pragma once
// A flag that is set once and can be waited on with a time-out. Shared between threads (hold it
// in a shared_ptr); every member is thread-safe.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace varnock {

class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Waits until the signal is set or `timeout` has passed; returns whether it is set. Time-outs
  // too large for the platform's timed wait are bounded, never an error.
  bool wait_for(std::chrono::duration<double> timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace varnock
