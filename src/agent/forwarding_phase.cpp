// Placeholder until event forwarding lands: forwarding is reported as disabled.
#include "agent/forwarding_phase.h"

#include "agent/agent_log.h"

namespace varnock {
struct ForwardingPhase::Impl {};
ForwardingPhase::ForwardingPhase(const RunValues& run, StatusRecord& state, const Clock&)
    : impl_(std::make_unique<Impl>()) {
  state.set("qmr_status", "disabled");
  if (!run.mirror_api_url.empty()) {
    log_message(run.log_file, run.logging_on,
                "[mirror] heartbeat mirror enabled  url=" + run.mirror_api_url);
  }
  state.set("last_forward", nullptr);
  state.set("last_forward_counts", nullptr);
}
ForwardingPhase::~ForwardingPhase() = default;
void ForwardingPhase::run_cycle() {}
}  // namespace varnock
