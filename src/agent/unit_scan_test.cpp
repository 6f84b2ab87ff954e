/*
 * Tests the unit log name parser and the THORDATA tree scan. The name test runs a table of
 * accepted and rejected names and then checks one parsed date-time. The scan tests build
 * root/project/unit trees in a temporary folder, with modification times set per file, and compare
 * the scan with what the tests read back themselves. The fixture sets TZ to UTC, so wall-clock
 * times equal UTC; two tests switch it to America/New_York to check conversions around clock
 * changes.
 */
#include "agent/unit_scan.h"

#include <gtest/gtest.h>

#include <map>

#include "core/paths.h"
#include "env_guard.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The table covers the case-insensitive "UM" and ".MLG", and the date checks: month, day of month,
// leap years including a century year, hour, minute and second ranges, and year 0000. It also
// covers exactly 14 digits, at least one serial digit, the underscore, and nothing before or after
// the name. Year 0001 and 9999 are accepted.
TEST(ParseMlgFilename, AcceptsOnlyRealUnitLogNames) {
  struct Case {
    const char* name;
    const char* unit_id;  // nullptr: not a unit log name
  };
  const Case cases[] = {
      {"UM11719_20240101120000.MLG", "UM11719"},
      {"um123_20240101120000.mlg", "UM123"},
      {"Um0_20240229235959.mLg", "UM0"},
      {"UM1_00010101000000.MLG", "UM1"},
      {"UM1_99991231235959.MLG", "UM1"},
      {"UM1_20000229000000.MLG", "UM1"},
      {"UM1_20241301120000.MLG", nullptr},   // month 13
      {"UM1_20240230120000.MLG", nullptr},   // 30 February
      {"UM1_20230229120000.MLG", nullptr},   // not a leap year
      {"UM1_19000229120000.MLG", nullptr},   // century, not a leap year
      {"UM1_20240101120060.MLG", nullptr},   // second 60
      {"UM1_20240101126000.MLG", nullptr},   // minute 60
      {"UM1_20240101240000.MLG", nullptr},   // hour 24
      {"UM1_00000101120000.MLG", nullptr},   // year 0000
      {"UM1_20240100120000.MLG", nullptr},   // day 00
      {"UM1_2024010112000.MLG", nullptr},    // 13 digits
      {"UM1_202401011200000.MLG", nullptr},  // 15 digits
      {"UM1_20240101120000.MLG.bak", nullptr},
      {"UM1_20240101120000.MLGX", nullptr},
      {"UM1_20240101120000.MLG ", nullptr},
      {"xUM1_20240101120000.MLG", nullptr},
      {" UM1_20240101120000.MLG", nullptr},
      {"UM_20240101120000.MLG", nullptr},
      {"UMx1_20240101120000.MLG", nullptr},
      {"UM1-20240101120000.MLG", nullptr},
      {"UM1_2024010112000a.MLG", nullptr},
      {"UM1_20240101120000.IDFW", nullptr},
      {"UM1_20240101120000MLG", nullptr},
      {"UM1_20240101120000.", nullptr},
      {"", nullptr},
      {"UM", nullptr},
  };
  // SCOPED_TRACE puts the failing name into each failure message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_mlg_filename(c.name);
    if (c.unit_id == nullptr) {
      EXPECT_EQ(parsed, std::nullopt);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->first, c.unit_id);
    }
  }
  // 29 February of the leap year 2024 at 23:59:58 must come out as that local date-time, not only
  // as an accepted name.
  const auto parsed = parse_mlg_filename("UM5_20240229235958.MLG");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->second,
            date::local_days(date::year(2024) / 2 / 29) + hours(23) + minutes(59) + seconds(58));
}

class ScanTree : public ::testing::Test {
 protected:
  // With TZ at UTC, the scan's last_call values equal utc_wall of the file times.
  void SetUp() override { env_.set("TZ", "UTC"); }

  // Creates root/project/unit/name with the given modification time.
  std::string put(const std::string& project, const std::string& unit, const std::string& name,
                  TimePoint mtime) {
    const std::string path = join_path(join_path(join_path(root_, project), unit), name);
    test::write_file(path, "log");
    test::set_mtime(path, mtime);
    return path;
  }

  // The expected last_call under UTC: to_local with a null zone, the same call the scan's
  // converter makes when it has no zone.
  static LocalDateTime utc_wall(TimePoint t) { return to_local(t, nullptr); }

  // Listing order of a folder, as the scan meets its entries.
  static std::vector<std::string> listing(const std::string& folder) {
    // directory_iterator gives the file system's order, not a sorted one, so tests that depend on
    // order take their expectation from this.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
      out.push_back(path_text(e.path().filename()));
    return out;
  }

  test::EnvGuard env_;
  test::TempDir dir_;
  std::string root_ = dir_.sub("THORDATA");
  TimePoint t0_ = date::sys_days(date::year(2024) / 6 / 1) + hours(12);
};

// A root that does not exist, a root that is a file and an empty path all give an empty map rather
// than an error.
TEST_F(ScanTree, MissingRootOrFileRootGivesNothing) {
  EXPECT_TRUE(scan_thordata(dir_.sub("nowhere")).empty());
  test::write_file(dir_.sub("file"), "x");
  EXPECT_TRUE(scan_thordata(dir_.sub("file")).empty());
  EXPECT_TRUE(scan_thordata("").empty());
}

// The file named with 2020 is the newest at t0 minus 1 h, so it wins over the names dated 2024.
// The lower-case name counts as the same unit UM100.
TEST_F(ScanTree, NewestUnitLogByModificationTimeWins) {
  // The newer name but the older file: the name's timestamp plays no part.
  put("P1", "UM100", "UM100_20240530000000.MLG", t0_ - hours(2));
  const auto newest = put("P1", "UM100", "UM100_20200101000000.MLG", t0_ - hours(1));
  put("P1", "UM100", "um100_20240101000000.mlg", t0_ - hours(3));
  const UnitMap units = scan_thordata(root_);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].unit_id, "UM100");
  EXPECT_EQ(units[0].project, "P1");
  EXPECT_EQ(units[0].mlg_path, newest);
  EXPECT_EQ(units[0].last_call, utc_wall(t0_ - hours(1)));
}

// The scan replaces an entry only on a strictly later time, so with three equal times the first
// file listed stays.
TEST_F(ScanTree, EqualTimesKeepTheFirstListed) {
  for (const char* name :
       {"UM7_20240101000000.MLG", "UM7_20240102000000.MLG", "UM7_20240103000000.MLG"}) {
    put("P", "U", name, t0_);
  }
  const auto order = listing(join_path(join_path(root_, "P"), "U"));
  const UnitMap units = scan_thordata(root_);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].mlg_path, join_path(join_path(join_path(root_, "P"), "U"), order.front()));
}

// Traced: UM2 is first seen in A at minus 5 h, then B at minus 1 h replaces it in the same place,
// and C at minus 9 h does not. The folder names equal the unit ids here, so the listing walk gives
// the expected order of first discovery.
TEST_F(ScanTree, OneEntryPerUnitAcrossProjectsInOrderOfFirstDiscovery) {
  // Three projects; UM2 appears in two of them. The scan's order follows the listing.
  put("A", "UM1", "UM1_20240101000000.MLG", t0_ - hours(5));
  put("A", "UM2", "UM2_20240101000000.MLG", t0_ - hours(5));
  put("B", "UM2", "UM2_20240101000000.MLG", t0_ - hours(1));
  put("C", "UM3", "UM3_20240101000000.MLG", t0_ - hours(2));
  put("C", "UM2", "UM2_20240101000000.MLG", t0_ - hours(9));
  // First discovery of each unit id, walking the folders in listing order.
  std::vector<std::string> expected_order;
  for (const auto& project : listing(root_)) {
    for (const auto& unit : listing(join_path(root_, project))) {
      if (std::find(expected_order.begin(), expected_order.end(), unit) == expected_order.end()) {
        expected_order.push_back(unit);
      }
    }
  }
  const UnitMap units = scan_thordata(root_);
  std::vector<std::string> ids;
  for (const auto& u : units) ids.push_back(u.unit_id);
  EXPECT_EQ(ids, expected_order);
  const auto um2 = std::find_if(units.begin(), units.end(),
                                [](const UnitEntry& u) { return u.unit_id == "UM2"; });
  ASSERT_NE(um2, units.end());
  EXPECT_EQ(um2->project, "B");
  EXPECT_EQ(um2->last_call, utc_wall(t0_ - hours(1)));
}

// Only entries three levels below the root count, and the unit id comes from the file name (UM999
// in folder UM123). Files at the root or project level are ignored, and so are the deeper folder,
// .txt and .MLG.old. A folder named like a unit log counts.
TEST_F(ScanTree, OnlyTheThirdLevelCountsAndTheFolderNamePlaysNoPart) {
  put("P", "UM123", "UM999_20240101000000.MLG", t0_);
  test::write_file(join_path(root_, "UM1_20240101000000.MLG"), "");
  test::write_file(join_path(join_path(root_, "P"), "UM2_20240101000000.MLG"), "");
  put("P", join_path(join_path("U", "deeper"), "x"), "UM3_20240101000000.MLG", t0_);
  put("P", "U", "UM4_20240101000000.txt", t0_);
  put("P", "U", "UM4_20240101000000.MLG.old", t0_);
  // An entry with a unit log name counts whatever it is.
  fs::create_directories(
      join_path(join_path(join_path(root_, "P"), "U"), "UM5_20240101000000.MLG"));
  const UnitMap units = scan_thordata(root_);
  std::vector<std::string> ids;
  for (const auto& u : units) ids.push_back(u.unit_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"UM5", "UM999"}));
}

// 05:30:00.25 UTC at EDT (minus 4 h) and 06:30:00.25 UTC at EST (minus 5 h) both read 01:30:00.25.
// The second one has fold set, and the microseconds are kept.
TEST_F(ScanTree, LastCallIsLocalWallClockTimeWithFold) {
  env_.set("TZ", "America/New_York");
  // 2023-11-05: 01:30 happens twice in New York, at 05:30 UTC (EDT) and 06:30 UTC (EST).
  const TimePoint first = date::sys_days(date::year(2023) / 11 / 5) + hours(5) + minutes(30) +
                          std::chrono::microseconds(250000);
  const TimePoint second = first + hours(1);
  put("P", "A", "UM1_20240101000000.MLG", first);
  put("P", "B", "UM2_20240101000000.MLG", second);
  const UnitMap units = scan_thordata(root_);
  ASSERT_EQ(units.size(), 2u);
  const auto& um1 = units[0].unit_id == "UM1" ? units[0] : units[1];
  const auto& um2 = units[0].unit_id == "UM1" ? units[1] : units[0];
  const auto wall = date::local_days(date::year(2023) / 11 / 5) + hours(1) + minutes(30) +
                    std::chrono::microseconds(250000);
  EXPECT_EQ(um1.last_call.time, wall);
  EXPECT_FALSE(um1.last_call.fold);
  EXPECT_EQ(um2.last_call.time, wall);
  EXPECT_TRUE(um2.last_call.fold);
}

// The scan converts many times in a row and reuses what it learnt of the zone; every time must
// still come out as a conversion of its own would give, near clock changes too.
TEST_F(ScanTree, EveryLastCallIsTheLocalTimeOfItsFileNearClockChangesToo) {
  env_.set("TZ", "America/New_York");
  const TimePoint fall_back = date::sys_days(date::year(2023) / 11 / 5) + hours(6);
  const TimePoint spring_forward = date::sys_days(date::year(2024) / 3 / 10) + hours(7);
  // The offsets ±(24 h ± 1 s) straddle the converter's one-day margin around a period's ends. The
  // shorter ones fall inside the repeated or the skipped hour. All files share one folder, so the
  // remembered offset period carries from one conversion to the next.
  const std::chrono::seconds offsets[] = {-hours(72),
                                          -hours(24) - seconds(1),
                                          -hours(24) + seconds(1),
                                          -hours(2),
                                          -hours(1),
                                          -minutes(30),
                                          -seconds(1),
                                          seconds(0),
                                          seconds(1),
                                          minutes(30),
                                          hours(1),
                                          hours(2),
                                          hours(24) - seconds(1),
                                          hours(24) + seconds(1),
                                          hours(72)};
  std::map<std::string, TimePoint> times;
  // 15 offsets times two changes give UM1 to UM30. UM99 at t0, in June, is far from either change.
  int serial = 1;
  for (const TimePoint change : {fall_back, spring_forward}) {
    for (const auto offset : offsets) {
      const std::string id = "UM" + std::to_string(serial++);
      times[id] = change + offset + std::chrono::milliseconds(250);
      put("P", "U", id + "_20240101000000.MLG", times[id]);
    }
  }
  times["UM99"] = t0_;
  put("P", "U", "UM99_20240101000000.MLG", t0_);
  const UnitMap units = scan_thordata(root_);
  ASSERT_EQ(units.size(), times.size());
  const TimeZone* zone = find_zone("America/New_York");
  for (const auto& u : units) {
    SCOPED_TRACE(u.unit_id);
    // The expectation is a conversion of its own through the zone, which takes the full way every
    // time.
    const LocalDateTime expected = to_local(times.at(u.unit_id), zone);
    EXPECT_EQ(u.last_call.time, expected.time);
    EXPECT_EQ(u.last_call.fold, expected.fold);
  }
}

TEST_F(ScanTree, UnlistableUnitFolderIsLeftOutOfThisScanOnly) {
  put("P", "open", "UM1_20240101000000.MLG", t0_);
  put("P", "closed", "UM2_20240101000000.MLG", t0_);
  const std::string closed = join_path(join_path(root_, "P"), "closed");
  // With no permissions the folder cannot be listed, unless the user is exempt. The probe detects
  // that case and skips the test.
  fs::permissions(closed, fs::perms::none);
  std::error_code ec;
  fs::directory_iterator probe(closed, ec);
  if (!ec) {
    // Permissions are restored before skipping, so the folder is usable again.
    fs::permissions(closed, fs::perms::owner_all);
    GTEST_SKIP() << "permissions are not enforced for this user";
  }
  UnitMap units = scan_thordata(root_);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].unit_id, "UM1");
  // Once the folder is readable again, the next scan includes UM2: nothing from the failed scan is
  // carried over.
  fs::permissions(closed, fs::perms::owner_all);
  units = scan_thordata(root_);
  EXPECT_EQ(units.size(), 2u);
}

}  // namespace
}  // namespace varnock
