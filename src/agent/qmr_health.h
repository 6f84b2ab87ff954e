#pragma once
// Whether the primary QMR server can be reached, known before an event is due: the server is
// asked "/health" after the first pass and then at most every QMR_PROBE_INTERVAL seconds while
// passes send nothing; a pass whose uploads failed (or that failed) has it asked at once, and a
// pass that forwarded something shows it reachable. While it cannot be reached, `qmr_status` is
// "fail" and kQmrReasonKey says why. Also the state of forwarding turned on without a server
// address. Agent loop thread.
#include <optional>
#include <string>

#include "agent/condition_log.h"
#include "agent/run_values.h"
#include "core/clock.h"
#include "core/status_record.h"
#include "platform/http.h"

namespace varnock {

inline constexpr double kQmrProbeInterval = 300;
// A probe waits no longer than this, whatever the upload time-out.
inline constexpr double kQmrProbeTimeout = 10;

// After the forwarding set-up: forwarding on without a QMR URL makes `qmr_status` "fail" with a
// reason and begins its condition; otherwise ends the conditions of this module that no longer
// apply and clears the reason.
void note_forwarding_setup(const RunValues& run, StatusRecord& state, const Clock& clock);

class QmrHealth {
 public:
  QmrHealth(const RunValues& run, StatusRecord& state, const Clock& clock,
            double probe_interval = kQmrProbeInterval);
  // Right after each primary forward pass, which has just written `qmr_status` and, when it
  // completed, `last_forward_counts`.
  void after_pass();

 private:
  void probe();
  void reachable();

  std::string url_;
  double timeout_;
  StatusRecord& state_;
  const Clock& clock_;
  double probe_interval_;
  ConditionLog conditions_;
  HttpClient http_;
  std::optional<SteadyPoint> last_probe_;  // steady clock; none yet
  bool unreachable_ = false;
  std::string reason_;
};

}  // namespace varnock
