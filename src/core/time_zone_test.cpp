/*
 * Checks TimeZone through find_zone on the embedded data: offsets from the listed changes and from
 * the final rule, the spring gap and autumn repeat in Berlin, a zone made from a POSIX rule alone,
 * refusal of malformed data, and that every embedded zone loads. utc and wall build UTC and
 * wall-clock instants from calendar fields.
 */
#include "core/time_zone.h"

#include <gtest/gtest.h>

#include "core/times.h"
#include "core/zone_data.h"

namespace varnock {
namespace {

using namespace std::chrono;

date::sys_seconds utc(int y, int mo, int d, int h, int mi) {
  return date::sys_days(date::year(y) / mo / d) + hours(h) + minutes(mi);
}
date::local_seconds wall(int y, int mo, int d, int h, int mi) {
  return date::local_days(date::year(y) / mo / d) + hours(h) + minutes(mi);
}

TEST(TimeZone, OffsetsFromTheListedChangesAndFromTheFinalRule) {
  struct Case {
    const char* zone;
    date::sys_seconds at;
    int offset_minutes;
  };
  for (const Case& c : {
           // The 2090 and 2095 cases lie beyond the listed changes and so read the final rule, in
           // both halves of the year.
           Case{"America/New_York", utc(1883, 11, 18, 12, 0), -296},  // local mean time
           Case{"America/New_York", utc(1945, 8, 14, 23, 0), -240},   // war time
           Case{"America/New_York", utc(2024, 7, 1, 0, 0), -240},
           Case{"America/New_York", utc(2090, 1, 15, 0, 0), -300},  // beyond the listed changes
           Case{"America/New_York", utc(2090, 7, 15, 0, 0), -240},
           Case{"Australia/Sydney", utc(2095, 1, 10, 0, 0), 660},  // southern summer
           Case{"Australia/Sydney", utc(2095, 7, 10, 0, 0), 600},
           Case{"Asia/Kolkata", utc(2030, 3, 1, 0, 0), 330},
           Case{"Asia/Kathmandu", utc(2030, 3, 1, 0, 0), 345},
           Case{"UTC", utc(2030, 3, 1, 0, 0), 0},
           Case{"Etc/GMT+5", utc(2030, 3, 1, 0, 0), -300},
       }) {
    SCOPED_TRACE(std::string(c.zone) + " " + date::format("%F %T", c.at));
    const TimeZone* zone = find_zone(c.zone);
    // find_zone returns null for an unknown or unparsable name, hence the ASSERT before
    // dereferencing.
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(duration_cast<minutes>(zone->get_info(c.at).offset).count(), c.offset_minutes);
  }
}

TEST(TimeZone, GapAndRepeatedHourInTheListedYearsAndUnderTheRule) {
  // 2024 reads the listed changes and 2099 the final rule; both must give the same gap and
  // repeated hour.
  for (int year : {2024, 2099}) {
    SCOPED_TRACE(year);
    const TimeZone* berlin = find_zone("Europe/Berlin");
    ASSERT_NE(berlin, nullptr);
    const auto spring =
        date::year_month_day(date::year(year) / date::March / date::Sunday[date::last]);
    const auto autumn =
        date::year_month_day(date::year(year) / date::October / date::Sunday[date::last]);
    // 02:30 on the last Sunday of March is skipped; first holds the winter offset +1h and second
    // the summer offset +2h.
    const auto gap = berlin->get_info(date::local_days(spring) + hours(2) + minutes(30));
    EXPECT_EQ(gap.result, date::local_info::nonexistent);
    EXPECT_EQ(gap.first.offset, hours(1));
    EXPECT_EQ(gap.second.offset, hours(2));
    // 02:30 on the last Sunday of October happens twice; the earlier reading is summer time, and
    // the winter period starts at 01:00 UTC.
    const auto fold = berlin->get_info(date::local_days(autumn) + hours(2) + minutes(30));
    EXPECT_EQ(fold.result, date::local_info::ambiguous);
    EXPECT_EQ(fold.first.offset, hours(2));
    EXPECT_EQ(fold.second.offset, hours(1));
    EXPECT_EQ(fold.second.begin, date::sys_days(autumn) + hours(1));
    const auto plain = berlin->get_info(date::local_days(autumn) + hours(12));
    EXPECT_EQ(plain.result, date::local_info::unique);
    EXPECT_EQ(plain.first.offset, hours(1));
  }
}

TEST(TimeZone, PosixRuleAlone) {
  // What Windows' own zone settings turn into when TZ names no zone.
  const TimeZone zone = TimeZone::from_posix_rule("local", "EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(zone.get_info(utc(2024, 7, 1, 0, 0)).offset, hours(-4));
  EXPECT_EQ(zone.get_info(utc(2024, 1, 1, 0, 0)).offset, hours(-5));
  EXPECT_EQ(zone.get_info(wall(2024, 3, 10, 2, 30)).result, date::local_info::nonexistent);
  EXPECT_EQ(zone.get_info(wall(2024, 11, 3, 1, 30)).result, date::local_info::ambiguous);
  // Malformed rule text makes from_posix_rule throw.
  EXPECT_THROW(TimeZone::from_posix_rule("bad", "5"), std::exception);
}

TEST(TimeZone, MalformedDataIsRefused) {
  const auto good = embedded_zone("Europe/Paris");
  ASSERT_TRUE(good.has_value());
  EXPECT_NO_THROW(TimeZone("Europe/Paris", *good));
  // Empty data, version 1 with zeroed counts, a wrong magic, and real data cut after 60 bytes must
  // each throw.
  for (const std::string& bad : {std::string(), std::string("TZif1") + std::string(40, '\0'),
                                 std::string("XXXX2"), std::string(good->substr(0, 60))}) {
    EXPECT_THROW(TimeZone("bad", bad), std::runtime_error);
  }
}

TEST(TimeZone, EveryEmbeddedZoneLoads) {
  const auto names = embedded_zone_names();
  // The embedded set must hold more than 300 zones, and each must parse.
  EXPECT_GT(names.size(), 300u);
  for (const auto name : names) {
    EXPECT_NE(find_zone(std::string(name)), nullptr) << name;
  }
}

}  // namespace
}  // namespace varnock
