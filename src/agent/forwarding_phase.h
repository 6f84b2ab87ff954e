#pragma once
// The forwarding phase of the agent loop: the set-up at start-up (opens the primary and mirror
// forward states, writes qmr_status and its lines) and the per-cycle phase (a primary forward pass
// when the forward interval has passed, then a mirror pass). Runs on the agent loop's thread.
#include <memory>
#include <string>
#include <vector>

#include "agent/run_values.h"
#include "core/clock.h"
#include "core/status_record.h"
#include "core/stop_signal.h"

namespace varnock {

class ForwardingPhase {
 public:
  // The set-up. Never throws. The newest phase of the process owns forwarding: constructing one
  // fences every earlier one, which from then on uploads and writes nothing (an upload already
  // on its way is still recorded) and leaves the status record alone. A set `stop` fences this
  // one too.
  ForwardingPhase(const RunValues& run, StatusRecord& state, const Clock& clock = wall_clock(),
                  const StopSignal* stop = nullptr);
  ~ForwardingPhase();
  ForwardingPhase(const ForwardingPhase&) = delete;
  ForwardingPhase& operator=(const ForwardingPhase&) = delete;

  // The per-cycle phase.
  void run_cycle();

 private:
  friend void fold_forward_journals();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The operator's decision to send the history that damaged forward states hold: lifts the holds
// beside the primary and mirror states of the configuration at `config_path`, so the running
// agent (or the next one) sends those events at its next pass. Returns the lines it logged, and
// whether every hold could be lifted.
struct HeldHistoryRelease {
  bool ok = true;
  std::vector<std::string> lines;
};
HeldHistoryRelease send_held_history(const std::string& config_path);

// For a program's end, which does not wait for its agent loop: folds the forward state journals
// of this process's newest forwarding phase into their files, so each file alone is complete again
// for an older Varnock or a script. Does nothing while a pass is under way (it does not wait);
// the journal then stays for the next start. Never throws.
void fold_forward_journals();

}  // namespace varnock
