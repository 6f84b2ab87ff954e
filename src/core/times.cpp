/*
 * Converts between UTC time points and local wall-clock times through TimeZone objects parsed once
 * and kept in process-wide caches, and formats and parses the date-time texts in use. local_zone
 * picks the zone from TZ, then from the system's zone name, then from the system's POSIX rule.
 * to_local records in fold which reading of a repeated hour it produced, and local_to_utc uses
 * that flag to map back to the same instant. A null zone means UTC throughout.
 */
#include "core/times.h"

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>

#include "core/paths.h"
#include "core/zone_data.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace varnock {
namespace {

using std::chrono::floor;
using std::chrono::seconds;

std::string micro_fraction(Micros us) {
  char buf[32];
  // Six digits with leading zeros, so 5000 microseconds becomes ".005000".
  std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(us.count()));
  return buf;
}

template <typename TP>
Micros fraction_of(TP t) {
  // floor, not truncation, so a time before the epoch still gets a fraction in [0, 1s).
  return std::chrono::duration_cast<Micros>(t - floor<seconds>(t));
}

// "YYYY-MM-DD<sep>HH:MM:SS" of a whole second. The agent writes one per unit line and per log
// line, so it is made with snprintf rather than the stream machinery of date::format, which
// still serves the years four digits cannot hold.
template <typename C>
std::string date_time_text(std::chrono::time_point<C, seconds> t, char sep) {
  const auto day = floor<date::days>(t);
  const date::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    return date::format(sep == 'T' ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", t);
  }
  const date::hh_mm_ss<seconds> hms{t - day};
  char buf[64];  // room for any value of each field, which the optimiser cannot rule out
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", year,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace

// Each name is parsed once under a mutex and kept until exit, so a returned pointer stays valid;
// an unknown or unparsable name gives null and is tried again on each call, because failures are
// not cached.
const TimeZone* find_zone(const std::string& name) {
  if (name.empty()) return nullptr;
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<TimeZone>, std::less<>> zones;
  std::lock_guard lock(mutex);
  if (const auto it = zones.find(name); it != zones.end()) return it->second.get();
  const auto data = embedded_zone(name);
  if (!data) return nullptr;
  try {
    return zones.emplace(name, std::make_unique<TimeZone>(name, *data)).first->second.get();
  } catch (const std::exception&) {
    return nullptr;
  }
}

namespace {

// The system's zone when it has no IANA name (Windows): a POSIX rule, read once.
const TimeZone* rule_zone(const std::string& rule) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<TimeZone>, std::less<>> zones;
  std::lock_guard lock(mutex);
  if (const auto it = zones.find(rule); it != zones.end()) return it->second.get();
  try {
    // The rule text serves as both the zone's name and its cache key.
    auto zone = std::make_unique<TimeZone>(TimeZone::from_posix_rule(rule, rule));
    return zones.emplace(rule, std::move(zone)).first->second.get();
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

const TimeZone* local_zone() {
  if (const auto tz = platform::env_value("TZ"); tz && !tz->empty()) {
    // A leading colon in TZ is dropped before lookup; a TZ that names no embedded zone falls
    // through to the system's zone.
    const std::string name = (*tz)[0] == ':' ? tz->substr(1) : *tz;
    if (const auto* z = find_zone(name)) return z;
  }
  const platform::SystemTimeZone system = platform::system_time_zone();
  if (const auto* z = find_zone(system.name)) return z;
  if (!system.posix_rule.empty()) return rule_zone(system.posix_rule);
  return nullptr;
}

// The offset in force at t is added; fold is set when the resulting wall time is ambiguous and t
// lies in the later of its two periods. In Berlin on the autumn change day, 01:30 UTC gives 02:30
// at +1h, in the winter period, so fold is true.
LocalDateTime to_local(TimePoint t, const TimeZone* zone) {
  const auto sys = floor<Micros>(t);
  LocalDateTime out;
  // Without a zone, the UTC fields are taken as the wall clock.
  if (zone == nullptr) {
    out.time = date::local_time<Micros>(sys.time_since_epoch());
    return out;
  }
  const auto info = zone->get_info(floor<seconds>(sys));
  out.time = date::local_time<Micros>(sys.time_since_epoch() + info.offset);
  const auto li = zone->get_info(floor<seconds>(out.time));
  out.fold = li.result == date::local_info::ambiguous && info.begin == li.second.begin;
  return out;
}

LocalDateTime to_local(TimePoint t) { return to_local(t, local_zone()); }

TimePoint local_to_utc(const LocalDateTime& local, const TimeZone* zone) {
  if (zone == nullptr) return TimePoint(local.time.time_since_epoch());
  const auto li = zone->get_info(floor<seconds>(local.time));
  std::chrono::seconds offset = li.first.offset;
  // fold picks the later offset only for an ambiguous time; a time in a gap takes first's offset,
  // the one before the gap.
  if (li.result == date::local_info::ambiguous && local.fold) offset = li.second.offset;
  return TimePoint(local.time.time_since_epoch() - offset);
}

std::string format_local(const LocalDateTime& t) {
  return date_time_text(floor<seconds>(t.time), ' ');
}

std::string format_local_iso(const LocalDateTime& t) {
  return date::format("%Y-%m-%dT%H:%M:%S", floor<seconds>(t.time)) +
         micro_fraction(fraction_of(t.time));
}

std::optional<LocalDateTime> parse_local_iso(const std::string& text) {
  int y, mo, d, h, mi, s;
  long long us = 0;
  // At least the six whole fields must match; the fraction is optional and taken as a count of
  // microseconds as written, so ".5" gives 5 microseconds, not half a second.
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%lld", &y, &mo, &d, &h, &mi, &s, &us) < 6) {
    return std::nullopt;
  }
  // Fields are checked before the date is built, so February 30 or hour 24 is refused.
  if (!is_valid_date_time(y, mo, d, h, mi, s)) return std::nullopt;
  const auto day = date::local_days(date::year(y) / mo / d);
  LocalDateTime out;
  out.time = date::local_time<Micros>(day) + std::chrono::hours(h) + std::chrono::minutes(mi) +
             std::chrono::seconds(s) + Micros(us);
  return out;
}

std::string format_local_as_utc_seconds(const LocalDateTime& t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", floor<seconds>(t.time));
}

std::string format_utc_seconds(TimePoint t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", floor<seconds>(t));
}

std::string format_utc_log(TimePoint t) {
  // The fraction is printed only when it is not zero, so a whole second prints without it.
  const auto us = fraction_of(floor<Micros>(t));
  return date_time_text(floor<seconds>(t), 'T') +
         (us.count() ? micro_fraction(us) : std::string()) + "+00:00";
}

std::string format_utc_state(TimePoint t) {
  const auto us = fraction_of(floor<Micros>(t));
  return date::format("%Y-%m-%dT%H:%M:%S", floor<seconds>(t)) +
         (us.count() ? micro_fraction(us) : std::string()) + "Z";
}

std::string format_utc_compact(TimePoint t) {
  return date::format("%Y%m%dT%H%M%SZ", floor<seconds>(t));
}

TimePoint file_time_to_time_point(std::filesystem::file_time_type t) {
  return std::chrono::time_point_cast<TimePoint::duration>(std::chrono::file_clock::to_sys(t));
}

// Through the platform: the C++ library of the Windows build reads whole seconds only.
std::optional<TimePoint> file_mtime(const std::filesystem::path& p) {
  const auto fp = platform::file_fingerprint(path_text(p));
  if (!fp) return std::nullopt;
  // mtime_ns is taken as nanoseconds since the epoch, and duration_cast to TimePoint's resolution
  // truncates.
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(fp->mtime_ns)));
}

bool is_valid_date_time(int year, int month, int day, int hour, int minute, int second) {
  // Years 1 to 9999 and the usual clock ranges, with second 60 refused; year_month_day::ok then
  // rejects a day past the month's end, leap years included.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return false;
  }
  return date::year_month_day(date::year(year), date::month(static_cast<unsigned>(month)),
                              date::day(static_cast<unsigned>(day)))
      .ok();
}

int64_t age_minutes(const LocalDateTime& now, const LocalDateTime& last_call) {
  const auto diff = now.time - last_call.time;
  // A last call at or after now gives 0; otherwise whole minutes are floored, so 119 seconds count
  // as 1.
  if (diff <= Micros::zero()) return 0;
  return std::chrono::floor<std::chrono::minutes>(diff).count();
}

}  // namespace varnock
