#pragma once
// The agent loop: reads the configuration once, then runs cycles (scan, unit lines, publish,
// heartbeat phase, forwarding phase, wait) until its stop signal is set. Writes the status record;
// never throws. One thread per run.
#include <memory>

#include "core/clock.h"
#include "core/status_record.h"
#include "core/stop_signal.h"
#include "core/version.h"

namespace varnock {

void run_watcher(StatusRecord& state, std::shared_ptr<StopSignal> stop_event,
                 const Clock& clock = wall_clock());

}  // namespace varnock
