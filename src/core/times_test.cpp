/*
 * Tests the time text forms, fold-aware zone conversion, the TZ-driven local zone, the ISO round
 * trip, date validation and file modification times against fixed calendar values. The helper utc
 * builds an instant and the helper local builds a wall-clock value from plain fields, so each
 * expectation reads as calendar numbers. Zone tests first look the zone up by name and stop there
 * when the zone data lacks it.
 */
#include "core/times.h"

#include <gtest/gtest.h>

#include "env_guard.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using namespace std::chrono;

TimePoint utc(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  // Days since the epoch plus the time of day. The day arithmetic comes from date, so no zone
  // takes part.
  return TimePoint(date::sys_days(date::year(y) / mo / d).time_since_epoch() + hours(h) +
                   minutes(mi) + seconds(s) + microseconds(us));
}

LocalDateTime local(int y, int mo, int d, int h, int mi, int s, bool fold = false) {
  LocalDateTime t;
  // local_days carries no zone, so the same fields become a wall-clock value; fold stays false
  // unless it is asked for.
  t.time = date::local_days(date::year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s);
  t.fold = fold;
  return t;
}

TEST(Times, UtcTextForms) {
  // 120 microseconds print as .000120, always six zero-padded digits; a zero fraction is left out
  // entirely, as the next line shows.
  EXPECT_EQ(format_utc_log(utc(2024, 3, 1, 7, 5, 9, 120)), "2024-03-01T07:05:09.000120+00:00");
  EXPECT_EQ(format_utc_log(utc(2024, 3, 1, 7, 5, 9)), "2024-03-01T07:05:09+00:00");
  EXPECT_EQ(format_utc_state(utc(2024, 3, 1, 7, 5, 9, 500000)), "2024-03-01T07:05:09.500000Z");
  EXPECT_EQ(format_utc_state(utc(2024, 3, 1, 7, 5, 9)), "2024-03-01T07:05:09Z");
  // Even 999999 microseconds are dropped rather than rounded up to 07:05:10.
  EXPECT_EQ(format_utc_seconds(utc(2024, 3, 1, 7, 5, 9, 999999)), "2024-03-01T07:05:09Z");
  EXPECT_EQ(format_utc_compact(utc(2024, 3, 1, 7, 5, 9)), "20240301T070509Z");
}

// The log line and unit line forms are written by hand; date::format is the reference, also for
// years of fewer digits, before 1970, and beyond what four digits hold.
TEST(Times, HandWrittenFormsMatchDateFormat) {
  for (const TimePoint t : {utc(2024, 2, 29, 23, 59, 59, 1), utc(1970, 1, 1, 0, 0, 0),
                            utc(1969, 12, 31, 23, 59, 59), utc(1700, 1, 1, 0, 0, 1)}) {
    // The comparison is made at whole seconds, because date::format would print a fraction for a
    // microsecond time point.
    const auto s = floor<seconds>(t);
    EXPECT_EQ(format_utc_log(s), date::format("%Y-%m-%dT%H:%M:%S", s) + "+00:00");
  }
  // The values -1 and 10000 check that years outside four digits still match the reference.
  for (const int year : {5, 999, 1969, 2024, 9999, 10000, -1}) {
    const LocalDateTime l = local(year, 12, 31, 23, 59, 58);
    EXPECT_EQ(format_local(l), date::format("%Y-%m-%d %H:%M:%S", floor<seconds>(l.time)));
  }
}

TEST(Times, RepeatedHourCarriesFoldBothWays) {
  const auto* ny = find_zone("America/New_York");
  ASSERT_NE(ny, nullptr);
  // 2023-11-05 01:30 happens twice in New York: at 05:30Z (EDT) and 06:30Z (EST).
  const auto first = to_local(utc(2023, 11, 5, 5, 30, 0), ny);
  const auto second = to_local(utc(2023, 11, 5, 6, 30, 0), ny);
  EXPECT_EQ(format_local(first), "2023-11-05 01:30:00");
  EXPECT_EQ(format_local(second), "2023-11-05 01:30:00");
  // Only the fold flag tells the two equal wall-clock readings apart, and local_to_utc uses it to
  // return each one to its own instant.
  EXPECT_FALSE(first.fold);
  EXPECT_TRUE(second.fold);
  EXPECT_EQ(local_to_utc(first, ny), utc(2023, 11, 5, 5, 30, 0));
  EXPECT_EQ(local_to_utc(second, ny), utc(2023, 11, 5, 6, 30, 0));
}

TEST(Times, LocalToUtcSummerWinterAndGap) {
  const auto* ny = find_zone("America/New_York");
  ASSERT_NE(ny, nullptr);
  EXPECT_EQ(local_to_utc(local(2024, 7, 1, 13, 0, 0), ny), utc(2024, 7, 1, 17, 0, 0));
  EXPECT_EQ(local_to_utc(local(2024, 1, 15, 13, 0, 0), ny), utc(2024, 1, 15, 18, 0, 0));
  // 02:30 on 2024-03-10 does not exist; the offset before the change (EST, -5) applies.
  EXPECT_EQ(local_to_utc(local(2024, 3, 10, 2, 30, 0), ny), utc(2024, 3, 10, 7, 30, 0));
  EXPECT_EQ(find_zone("Not/AZone"), nullptr);
  // A null zone converts as UTC, so the wall-clock fields come back unchanged as the instant.
  EXPECT_EQ(local_to_utc(local(2024, 7, 1, 8, 15, 30), nullptr), utc(2024, 7, 1, 8, 15, 30));
}

TEST(Times, LocalZoneFollowsTz) {
  // The guard restores TZ afterwards. The second expectation needs the local zone to follow TZ
  // after it changes within the same test.
  test::EnvGuard env;
  env.set("TZ", "Europe/Berlin");
  // Berlin is at UTC+2 in July, so 10:00Z reads as 12:00.
  EXPECT_EQ(format_local(to_local(utc(2024, 7, 1, 10, 0, 0))), "2024-07-01 12:00:00");
  env.set("TZ", "UTC");
  EXPECT_EQ(format_local(to_local(utc(2024, 7, 1, 10, 0, 0))), "2024-07-01 10:00:00");
}

TEST(Times, LocalIsoRoundTrip) {
  LocalDateTime t = local(2024, 2, 29, 23, 59, 58);
  t.time += microseconds(42);
  EXPECT_EQ(format_local_iso(t), "2024-02-29T23:59:58.000042");
  // The round trip keeps the microseconds, and a fold of false on both sides compares equal.
  EXPECT_EQ(parse_local_iso(format_local_iso(t)), t);
  // 2023 is not a leap year, so February 29 is rejected rather than rolled over into March.
  EXPECT_FALSE(parse_local_iso("2023-02-29T00:00:00.000000").has_value());
  EXPECT_FALSE(parse_local_iso("garbage").has_value());
}

TEST(Times, ValidDateTimes) {
  EXPECT_TRUE(is_valid_date_time(2024, 2, 29, 23, 59, 59));
  EXPECT_TRUE(is_valid_date_time(2000, 2, 29, 0, 0, 0));
  EXPECT_TRUE(is_valid_date_time(1, 1, 1, 0, 0, 0));
  // 1900 is divisible by 100 but not by 400, so it has no leap day; 2000 above does.
  EXPECT_FALSE(is_valid_date_time(1900, 2, 29, 0, 0, 0));
  EXPECT_FALSE(is_valid_date_time(2023, 13, 1, 0, 0, 0));
  EXPECT_FALSE(is_valid_date_time(2023, 2, 30, 0, 0, 0));
  EXPECT_FALSE(is_valid_date_time(2023, 1, 1, 24, 0, 0));
  EXPECT_FALSE(is_valid_date_time(2023, 1, 1, 0, 0, 60));
  // Year 0 lies outside the accepted range of 1 to 9999.
  EXPECT_FALSE(is_valid_date_time(0, 1, 1, 0, 0, 0));
}

TEST(Times, FileModificationTime) {
  test::TempDir dir;
  const auto file = dir.path() / "f";
  test::write_file(file, "x");
  const auto when = utc(2021, 6, 7, 8, 9, 10, 123456);
  // Microseconds are set so that the comparison shows the sub-second part of the modification time
  // survives.
  test::set_mtime(file, when);
  EXPECT_EQ(file_mtime(file), when);
  // A missing file gives nullopt rather than an error.
  EXPECT_FALSE(file_mtime(dir.path() / "missing").has_value());
}

}  // namespace
}  // namespace varnock
