/*
 * Table-driven cases run each name through is_event_binary, parse_event_filename and
 * serial_from_filename, and separate names that fail the form from names whose timestamp is
 * impossible. Further tests cover upper-casing of the parsed pieces, names inside folders,
 * histogram detection by extension, and report names and paths that keep their case.
 */
#include "forwarder/event_names.h"

#include <gtest/gtest.h>

#include "core/paths.h"

namespace varnock {
namespace {

// One name and whether each of the two checks should accept it.
struct NameCase {
  const char* name;
  bool binary;  // is_event_binary
  bool parses;  // parse_event_filename gives a value
};

class EventNameTable : public ::testing::TestWithParam<NameCase> {};

// serial_from_filename is expected to agree with parsing, because it goes through
// parse_event_filename.
TEST_P(EventNameTable, BinaryAndParse) {
  const NameCase& c = GetParam();
  EXPECT_EQ(is_event_binary(c.name), c.binary) << c.name;
  EXPECT_EQ(parse_event_filename(c.name).has_value(), c.parses) << c.name;
  EXPECT_EQ(serial_from_filename(c.name).has_value(), c.parses) << c.name;
}

// The failing forms in order: a trailing ".txt" or ".cdb", one letter, a third letter, no serial
// digits, 13 and 15 timestamp digits, a dash, a three-letter extension, an unknown kind, no dot, a
// leading space, a trailing newline, a leading digit, and the empty name. The impossible
// timestamps in order: 30 February, month 13, hour 24, minute 60, second 60, year 0, and 1900 (not
// a leap year). The dates 2000 and 2024 leap days and the years 0001 and 9999 still parse.
INSTANTIATE_TEST_SUITE_P(
    Names, EventNameTable,
    ::testing::Values(NameCase{"UM11719_20231219163444.IDFH", true, true},
                      NameCase{"UM11719_20231219163444.IDFW", true, true},
                      NameCase{"um11719_20231219163444.idfw", true, true},
                      NameCase{"Um1_20231219163444.IdFh", true, true},
                      NameCase{"UM11719_20231219163444.IDFH.txt", false, false},
                      NameCase{"UM11719_20231219163444.IDFH.cdb", false, false},
                      NameCase{"U11719_20231219163444.IDFH", false, false},
                      NameCase{"UMX11719_20231219163444.IDFH", false, false},
                      NameCase{"UM_20231219163444.IDFH", false, false},
                      NameCase{"UM11719_2023121916344.IDFH", false, false},
                      NameCase{"UM11719_202312191634440.IDFH", false, false},
                      NameCase{"UM11719-20231219163444.IDFH", false, false},
                      NameCase{"UM11719_20231219163444.IDF", false, false},
                      NameCase{"UM11719_20231219163444.IDFX", false, false},
                      NameCase{"UM11719_20231219163444IDFH", false, false},
                      NameCase{" UM11719_20231219163444.IDFH", false, false},
                      NameCase{"UM11719_20231219163444.IDFH\n", false, false},
                      NameCase{"1M11719_20231219163444.IDFH", false, false},
                      NameCase{"", false, false},
                      // The event form with an impossible timestamp: a binary that does not parse.
                      NameCase{"UM11719_20230230120000.IDFH", true, false},
                      NameCase{"UM11719_20231319120000.IDFH", true, false},
                      NameCase{"UM11719_20231219240000.IDFH", true, false},
                      NameCase{"UM11719_20231219236000.IDFH", true, false},
                      NameCase{"UM11719_20231219235960.IDFH", true, false},
                      NameCase{"UM11719_00001219120000.IDFH", true, false},
                      NameCase{"UM11719_19000229120000.IDFH", true, false},
                      NameCase{"UM11719_20000229120000.IDFH", true, true},
                      NameCase{"UM11719_20240229120000.IDFH", true, true},
                      NameCase{"UM11719_00010101000000.IDFW", true, true},
                      NameCase{"UM11719_99991231235959.IDFW", true, true}));

TEST(EventNames, ParsesUpperCasedPieces) {
  const auto parsed = parse_event_filename("um11719_20231219163444.idfw");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->serial, "UM11719");
  EXPECT_EQ(parsed->kind, "IDFW");
  using namespace std::chrono;
  EXPECT_EQ(parsed->timestamp,
            date::local_days(date::year(2023) / 12 / 19) + hours(16) + minutes(34) + seconds(44));
  // A single serial digit, here 0, is enough.
  EXPECT_EQ(serial_from_filename("xy0_20231219163444.IDFH"), "XY0");
}

TEST(EventNames, FoldersCountOnlyForIsEventBinary) {
  for (const char* path : {"C:\\THORDATA\\Proj\\UM11719\\UM11719_20231219163444.IDFH",
                           "/data/Proj/UM11719/UM11719_20231219163444.IDFH",
                           "mixed\\seps/UM11719_20231219163444.IDFH"}) {
    EXPECT_TRUE(is_event_binary(path)) << path;
    // Parsing needs the bare name, so every one of these paths fails to parse though each is a
    // binary.
    EXPECT_FALSE(parse_event_filename(path)) << path;
    EXPECT_FALSE(serial_from_filename(path)) << path;
  }
  // A folder named like an event does not make the file inside it one.
  EXPECT_FALSE(is_event_binary("/data/UM11719_20231219163444.IDFH/notes.txt"));
}

TEST(EventNames, HistogramByExtensionOnly) {
  EXPECT_TRUE(is_histogram_event("UM11719_20231219163444.IDFH"));
  EXPECT_TRUE(is_histogram_event("x/y\\um11719_20231219163444.idfh"));
  // The extension alone decides, even for a name that is not of the event form.
  EXPECT_TRUE(is_histogram_event("anything.IdFh"));
  EXPECT_FALSE(is_histogram_event("UM11719_20231219163444.IDFW"));
  // Only the last component is checked, so a folder ending in .idfh does not count.
  EXPECT_FALSE(is_histogram_event("dir.idfh/UM11719_20231219163444.IDFW"));
  EXPECT_FALSE(is_histogram_event("UM11719_20231219163444.IDFH.txt"));
  // A name shorter than the suffix is rejected.
  EXPECT_FALSE(is_histogram_event("dfh"));
}

TEST(EventNames, ReportNameAndPathKeepCase) {
  EXPECT_EQ(idf_report_name("UM11719_20231219163444.IDFH"), "UM11719_20231219163444.IDFH.txt");
  EXPECT_EQ(idf_report_name("um11719_20231219163444.idfh"), "um11719_20231219163444.idfh.txt");
  const std::string unit = join_path("root", "UM11719");
  EXPECT_EQ(idf_report_path(join_path(unit, "um11719_20231219163444.idfw")),
            join_path(join_path(unit, "TXT"), "um11719_20231219163444.idfw.txt"));
  // A binary given without a folder gets its report directly under TXT.
  EXPECT_EQ(idf_report_path("UM11719_20231219163444.IDFW"),
            join_path("TXT", "UM11719_20231219163444.IDFW.txt"));
}

}  // namespace
}  // namespace varnock
