#pragma once
// The state of forwarding to the primary QMR server, as the tray, the heartbeat and the log show
// it: the one writer of `qmr_status` and `qmr_reason`. The forwarding phase tells it what its
// set-up and passes found; it asks the server "/health" after the first pass and then at most
// every QMR_PROBE_INTERVAL seconds while passes send nothing, and at once after a pass that
// failed.
//
// "ok" means verified: "/health" answered 200, or an upload was accepted (and no upload failed
// since). Any other answer of "/health" (a 404 from a server that is no import server, a proxy
// asking for credentials) leaves it "unverified" with the reason; no answer at all is "fail".
// Each change is told to the agent log once. Agent loop thread.
#include <optional>
#include <string>

#include "agent/clock_offset.h"
#include "agent/condition_log.h"
#include "agent/run_values.h"
#include "core/clock.h"
#include "core/status_record.h"
#include "platform/http.h"

namespace varnock {

inline constexpr double kQmrProbeInterval = 300;
// A probe waits no longer than this, whatever the upload time-out.
inline constexpr double kQmrProbeTimeout = 10;

// The reason a "/health" answer with this status leaves the server unverified.
std::string unverified_reason(int status, const std::string& reason_phrase);

class QmrHealth {
 public:
  QmrHealth(const RunValues& run, StatusRecord& state, const Clock& clock,
            double probe_interval = kQmrProbeInterval);

  // The set-up: "disabled" when forwarding is off, "fail" with a reason when it is on without a
  // server address, else "ready" until the first pass. Ends the conditions that no longer apply.
  void setup();
  // Opening the primary forward state failed: forwarding stays off for this run.
  void init_failed(const std::string& why);
  // The forward state is paused (or usable again, with an empty `why`).
  void paused(const std::string& why);
  // After a primary pass: its counts when it completed, else the reason it failed.
  void pass_completed(int64_t forwarded, int64_t errors);
  void pass_failed(const std::string& why);

 private:
  void probe();
  void reachable();
  void publish();

  RunValues run_;
  std::string url_;
  double timeout_;
  StatusRecord& state_;
  const Clock& clock_;
  double probe_interval_;
  ConditionLog conditions_;
  ClockOffsetWatch clock_offset_;
  HttpClient http_;
  std::optional<SteadyPoint> last_probe_;  // steady clock; none yet
  bool unreachable_ = false;
  std::string reason_;             // why unreachable
  bool health_verified_ = false;   // the last "/health" answered 200
  bool upload_verified_ = false;   // an upload was accepted, and none failed since
  std::string unverified_reason_;  // what the last "/health" answer was, when not 200
  bool passed_ = false;            // a pass has ended in this run
  int64_t pass_errors_ = 0;
  std::string pass_failure_;
  bool paused_ = false;
};

}  // namespace varnock
