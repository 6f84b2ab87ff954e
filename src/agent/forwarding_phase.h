#pragma once
// The forwarding phase of the agent loop: the set-up at start-up (opens the primary and mirror
// forward states, writes qmr_status and its lines) and the per-cycle phase (a primary forward pass
// when the forward interval has passed, then a mirror pass). Runs on the agent loop's thread.
#include <memory>

#include "agent/run_values.h"
#include "core/clock.h"
#include "core/status_record.h"

namespace varnock {

class ForwardingPhase {
 public:
  // The set-up. Never throws.
  ForwardingPhase(const RunValues& run, StatusRecord& state, const Clock& clock = wall_clock());
  ~ForwardingPhase();
  ForwardingPhase(const ForwardingPhase&) = delete;
  ForwardingPhase& operator=(const ForwardingPhase&) = delete;

  // The per-cycle phase.
  void run_cycle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnock
