#pragma once
// How far the wall clock is from a server's: read from the "Date" header of the backend's
// heartbeat answers (and of the QMR server's "/health" answers), kept in the status record as
// `clock_offset`, and told to the agent log once per change while it is larger than
// CLOCK_OFFSET_WARNING_SECONDS. Intervals are spaced on the steady clock and do not depend on it;
// what it spoils is every time the agent sends (heartbeat, unit ages, forward state). Agent loop
// thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/condition_log.h"
#include "core/clock.h"
#include "core/status_record.h"

namespace varnock {

inline constexpr int64_t kClockOffsetWarningSeconds = 5 * 60;

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); nullopt for any other text.
std::optional<TimePoint> parse_http_date(std::string_view text);

// Whole seconds the wall clock `now` is ahead of the server's `date` (negative: behind).
int64_t clock_offset_seconds(TimePoint now, TimePoint date);

// "the clock is 2 d 0 h ahead of the backend", "... 7 min 5 s behind the QMR server".
std::string describe_clock_offset(int64_t seconds, std::string_view server);

class ClockOffsetWatch {
 public:
  ClockOffsetWatch(StatusRecord& state, ConditionLog::Writer log, const Clock& clock);
  // A server answered with this "Date" header (absent or unreadable: nothing is learned).
  // `server` names it in the texts: "backend", "QMR server".
  void answered(const std::optional<std::string>& date_header, std::string_view server);

 private:
  StatusRecord& state_;
  ConditionLog conditions_;
  const Clock& clock_;
};

// The warning text while the recorded offset is above the limit; nullopt otherwise.
std::optional<std::string> clock_offset_warning(const StatusRecord& state);

}  // namespace varnock
