#pragma once
// Time text forms and local date-times. A LocalDateTime is a wall-clock time without zone plus
// `fold`: true for the second pass through a repeated hour, so it converts back to the right
// instant. Zones come from the zone data built into the program (core/time_zone.h). The
// machine's zone is the TZ environment variable when it names a known zone, otherwise the
// system's zone; when neither can be found local time equals UTC.
#include <date/date.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/time_zone.h"

namespace varnock {

using Micros = std::chrono::microseconds;

struct LocalDateTime {
  date::local_time<Micros> time{};
  bool fold = false;
  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

// The machine's local zone, or nullptr when it cannot be found.
const TimeZone* local_zone();
// A zone by IANA name, or nullptr when the zone data has none. The zone lives as long as the
// program.
const TimeZone* find_zone(const std::string& name);

// Whole minutes from `last_call` to `now` on the wall clock, 0 for a last call in the future.
// Across a clock change this is off by the change.
int64_t age_minutes(const LocalDateTime& now, const LocalDateTime& last_call);

// Instant to wall-clock time in `zone` (local zone by default), with fold.
LocalDateTime to_local(TimePoint t, const TimeZone* zone);
LocalDateTime to_local(TimePoint t);
// Wall-clock time in `zone` to the instant. In a gap the offset before the change applies; in a
// repeated hour the offset before the change, or after it when `fold` is set.
TimePoint local_to_utc(const LocalDateTime& local, const TimeZone* zone);

// "%Y-%m-%d %H:%M:%S" of a local time (fraction cut off).
std::string format_local(const LocalDateTime& t);
// "%Y-%m-%dT%H:%M:%S.ffffff" of a local time, for status values that keep the fraction.
std::string format_local_iso(const LocalDateTime& t);
// Parses format_local_iso's form back; nullopt on bad text.
std::optional<LocalDateTime> parse_local_iso(const std::string& text);
// "%Y-%m-%dT%H:%M:%SZ" of the wall-clock fields of `t` (no conversion).
std::string format_local_as_utc_seconds(const LocalDateTime& t);
// "%Y-%m-%dT%H:%M:%SZ", fraction cut off.
std::string format_utc_seconds(TimePoint t);
// Agent log form: "YYYY-MM-DDTHH:MM:SS.ffffff+00:00", fraction left out when zero.
std::string format_utc_log(TimePoint t);
// Forward state form: "YYYY-MM-DDTHH:MM:SS.ffffffZ", fraction left out when zero.
std::string format_utc_state(TimePoint t);
// Compact form for file names: "YYYYMMDDTHHMMSSZ".
std::string format_utc_compact(TimePoint t);

// A file's last-modification time as an instant; nullopt when it cannot be read.
std::optional<TimePoint> file_mtime(const std::filesystem::path& p);
TimePoint file_time_to_time_point(std::filesystem::file_time_type t);

// True when y-m-d h:m:s is a real date and time (years 1 to 9999, Gregorian).
bool is_valid_date_time(int year, int month, int day, int hour, int minute, int second);

}  // namespace varnock
