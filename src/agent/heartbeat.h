#pragma once
// The heartbeat: the JSON document about every unit, its one-line wire form, the POST to the
// monitoring backend, and the per-cycle heartbeat phase. Runs on the agent loop's thread.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/failure_notes.h"
#include "agent/run_values.h"
#include "agent/unit_scan.h"
#include "core/clock.h"
#include "core/status_record.h"
#include "platform/http.h"

namespace varnock {

// Ceilings of the heartbeat's `log_tail`: each line is cut to LOG_TAIL_LINE_CHARS characters,
// and the oldest lines are left out while the lines as sent (JSON escapes included) would take
// more than LOG_TAIL_BYTES.
inline constexpr size_t kLogTailLineChars = 1000;
inline constexpr size_t kLogTailBytes = 16 * 1024;
std::vector<std::string> bounded_log_tail(std::vector<std::string> lines);

// The document without `log_tail`.
nlohmann::ordered_json build_api_payload(const UnitMap& units, const Settings& cfg,
                                         const Clock& clock = wall_clock());

// A success reply's body as JSON; an empty object when it is not UTF-8 or not JSON.
namespace detail {
nlohmann::ordered_json parse_heartbeat_reply(const std::string& body);
}  // namespace detail

// Posts `payload`; the parsed reply (an empty object for an unusable success body), or nullopt
// on failure or for an empty URL. Throws std::invalid_argument for a URL without a scheme part.
// A failure's reason (as the console line shows it, password hidden) goes to `failure_reason`;
// the answer's "Date" header, when it had one, to `date_header`.
std::optional<nlohmann::ordered_json> send_api_payload(
    HttpClient& http, const nlohmann::ordered_json& payload, const std::string& api_url,
    double timeout, std::string* failure_reason = nullptr,
    std::optional<std::string>* date_header = nullptr);

// When heartbeats went and what the last one said of the agent. Owned by the agent loop.
struct HeartbeatSchedule {
  std::optional<SteadyPoint> last;  // steady-clock time of the last heartbeat, none at start
  std::string sent_states;          // agent_state_words of the last heartbeat
  bool early = false;               // whether the last heartbeat went before its interval
};

// One heartbeat phase of a cycle. `schedule` is updated here; the steady clock paces it, so a
// change of the wall clock does not move it. A heartbeat goes when `api_interval` has passed
// since the last one, or early, at most once per interval, when the agent's state words changed
// since the last one said them: a fault found just after a heartbeat reaches the backend within
// a cycle. Errors that must end the cycle are thrown. With `notes`, the primary and mirror
// heartbeats' failures and recoveries reach the agent log once per change. Unless the settings
// leave it out, the document carries the agent's own state as its "agent" member
// (agent/agent_state.h); the backend's "Date" header gives the clock's offset.
void heartbeat_phase(const RunValues& run, const UnitMap& units, const Settings& cfg,
                     StatusRecord& state, HeartbeatSchedule& schedule, HttpClient& http,
                     const Clock& clock = wall_clock(), FailureNotes* notes = nullptr);

// The agent log line for a `local_timezone` the zone data does not know (or that is not text),
// saying how unit times are sent instead; nullopt when the setting names a known zone.
std::optional<std::string> unknown_zone_note(const Settings& cfg);

}  // namespace varnock
