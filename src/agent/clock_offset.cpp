/*
 * Measures the local clock against the Date header of server replies and keeps the result in the
 * status record under kClockOffsetKey. ClockOffsetWatch::answered runs per reply: it parses the
 * header, takes now minus the server's time, stores the seconds and the server's name, then begins
 * or ends the "clock-offset" condition around kClockOffsetWarningSeconds. clock_offset_warning
 * later reads the same record, so the tray text and the logged condition share
 * describe_clock_offset.
 */
#include "agent/clock_offset.h"

#include <date/date.h>

#include <cstdlib>
#include <sstream>

namespace varnock {
namespace {

const char* const kClockOff = "clock-offset";

}  // namespace

// Text that does not match the fixed format gives nullopt.
std::optional<TimePoint> parse_http_date(std::string_view text) {
  // IMF-fixdate, the form every current server sends; the two obsolete forms are not read.
  std::istringstream in{std::string(text)};
  date::sys_seconds t;
  in >> date::parse("%a, %d %b %Y %H:%M:%S GMT", t);
  if (in.fail()) return std::nullopt;
  return std::chrono::time_point_cast<TimePoint::duration>(t);
}

// Positive when the local clock is ahead: now 12:00:30 against a date of 12:00:00 gives 30.
int64_t clock_offset_seconds(TimePoint now, TimePoint date) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - date).count();
}

// Shows the two largest units, truncated: 90061 gives "1 d 1 h", 3725 gives "1 h 2 min", and -75
// gives "1 min 15 s" behind. Zero counts as ahead.
std::string describe_clock_offset(int64_t seconds, std::string_view server) {
  const bool ahead = seconds >= 0;
  const int64_t s = std::llabs(seconds);
  std::string amount;
  if (s >= 86400) {
    amount = std::to_string(s / 86400) + " d " + std::to_string(s % 86400 / 3600) + " h";
  } else if (s >= 3600) {
    amount = std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
  } else {
    amount = std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  }
  return "the clock is " + amount + (ahead ? " ahead of the " : " behind the ") +
         std::string(server);
}

ClockOffsetWatch::ClockOffsetWatch(StatusRecord& state, ConditionLog::Writer log,
                                   const Clock& clock)
    : state_(state), conditions_(state, std::move(log)), clock_(clock) {}

void ClockOffsetWatch::answered(const std::optional<std::string>& date_header,
                                std::string_view server) {
  // A reply without a Date header, or with one that cannot be parsed, leaves the earlier offset in
  // place.
  if (!date_header) return;
  const auto date = parse_http_date(*date_header);
  if (!date) return;
  // The backend's clock is the one measured against; another server's serves only without it.
  if (server != "backend") {
    // Only a stored backend measurement blocks other servers; a missing record, or one from
    // another server, is replaced.
    const auto known = state_.get(kClockOffsetKey);
    if (known && known->is_object() && known->value("server", "") == "backend") return;
  }
  const int64_t offset = clock_offset_seconds(clock_.now(), *date);
  state_.set(kClockOffsetKey, {{"seconds", offset}, {"server", server}});
  if (std::llabs(offset) > kClockOffsetWarningSeconds) {
    // Told again when it changes by whole minutes, not at every second of drift.
    const int64_t minutes = offset / 60 * 60;
    conditions_.begin(kClockOff, "[clock] " + describe_clock_offset(minutes, server) +
                                     ": times sent to the servers are off by as much");
  } else {
    conditions_.end(kClockOff, "[clock] the clock agrees with the " + std::string(server) +
                                   " again (within " +
                                   std::to_string(kClockOffsetWarningSeconds / 60) + " min)");
  }
}

// Uses the exact stored seconds rather than whole minutes. A record without server text is
// described against the backend.
std::optional<std::string> clock_offset_warning(const StatusRecord& state) {
  const auto value = state.get(kClockOffsetKey);
  if (!value || !value->is_object() || !value->contains("seconds") ||
      !(*value)["seconds"].is_number_integer()) {
    return std::nullopt;
  }
  const int64_t offset = (*value)["seconds"].get<int64_t>();
  if (std::llabs(offset) <= kClockOffsetWarningSeconds) return std::nullopt;
  const auto server = value->find("server");
  return describe_clock_offset(offset, server != value->end() && server->is_string()
                                           ? server->get<std::string>()
                                           : std::string("backend"));
}

}  // namespace varnock
