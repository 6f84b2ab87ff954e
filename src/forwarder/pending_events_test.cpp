/*
 * Tests for the selection of pending event pairs, the report-folder lookup, the quiescence test
 * and the file digest with its cache. The `Selection` fixture builds a THORDATA tree in a
 * temporary folder, dates each file relative to the fixed `kNow` through a fake clock, and runs
 * `find_pending_events` with a 5 s quiescence and a 60 s missing-report grace. It keeps one
 * `EventSightings` across passes and reads a pass's summary from the last debug diagnostic.
 * Boundaries are probed to the nanosecond by moving the clock. Deltas of `digest_stats()` show how
 * many files the digest cache actually read.
 */
#include "forwarder/pending_events.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/paths.h"
#include "core/times.h"
#include "fake_clock.h"
#include "forwarder/diagnostics.h"
#include "platform/digest.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeClock;
using test::read_file;
using test::set_mtime;
using test::TempDir;
using test::write_file;

// A fixed "now" with a fraction of a second, well in the past of the real clock.
const TimePoint kNow = date::sys_days(date::year(2024) / 6 / 1) + 12h + 500ms;

// Members are initialised in declaration order: `root_` needs `dir_`, and `state_` needs both
// `dir_` and `clock_`, so reordering them would hand them unbuilt objects.
class Selection : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeClock clock_{kNow};
  std::string root_ = dir_.sub("THORDATA");
  ForwardState state_{dir_.sub("state.json"), clock_};
  EventSightings sightings_;  // kept from pass to pass, as the agent does
  // Cleared at every `select_events`, so `summary()` and `warnings()` only reflect the latest
  // pass.
  DiagCapture diag_;

  std::string unit_dir(const std::string& project, const std::string& unit) const {
    return join_path(join_path(root_, project), unit);
  }
  // Writes a file whose modification time lies `age` before kNow.
  std::string add(const std::string& folder, const std::string& name, const std::string& content,
                  std::chrono::nanoseconds age) const {
    const std::string path = join_path(folder, name);
    write_file(path, content);
    // A negative `age` dates the file ahead of kNow; the future-dated tests rely on this.
    set_mtime(path, kNow - age);
    return path;
  }
  std::string report_of(const std::string& unit, const std::string& name) const {
    return join_path(join_path(unit, "TXT"), name + ".txt");
  }
  std::vector<PendingEvent> select_events(int64_t max_age_days = 365, int64_t cap = 0) {
    diag_.clear();
    // Every boundary in the fixture's tests counts against these figures: quiescence 5 s,
    // missing-report grace 60 s.
    return find_pending_events(root_, state_, max_age_days, 5, 60, cap, clock_, &sightings_);
  }
  std::vector<EventPair> select(int64_t max_age_days = 365, int64_t cap = 0) {
    const std::vector<PendingEvent> events = select_events(max_age_days, cap);
    // Slices each `PendingEvent` down to its `EventPair` base, so comparisons look only at the
    // binary and report paths.
    return {events.begin(), events.end()};
  }
  std::string summary() const {
    // Takes the last debug line of the pass; an empty string when the pass logged none.
    const auto lines = diag_.texts(DiagLevel::Debug);
    return lines.empty() ? std::string() : lines.back();
  }
};

// A binary exactly 5 s old is quiet, because the rule is age >= quiescence. One that is 1 ns
// younger is held as in flight.
TEST_F(Selection, QuiescenceBoundary) {
  const std::string u = unit_dir("P", "UM1");
  const std::string quiet = add(u, "UM1_20240601115955.IDFW", "quiet", 5s);
  add(u, "UM1_20240601115956.IDFW", "busy", 5s - 1ns);
  const std::string quiet_report = add(join_path(u, "TXT"), "UM1_20240601115955.IDFW.txt", "r", 5s);
  // The busy binary's report is an hour old, which shows that the binary's own quiescence holds it
  // back, whatever the state of its report.
  add(join_path(u, "TXT"), "UM1_20240601115956.IDFW.txt", "r2", 1h);
  EXPECT_EQ(select(), (std::vector<EventPair>{{quiet, quiet_report}}));
  EXPECT_EQ(summary(), "forward scan: 1 pending  skipped_inflight=1  already_forwarded=0  cap=0");
}

// A binary aged exactly 24 h is within a one-day limit, while one aged 24 h + 1 ms is past it.
// Limits of 0 and -3 days behave like 1.
TEST_F(Selection, AgeLimitBoundaryAndDaysBelowOne) {
  const std::string u = unit_dir("P", "UM1");
  const std::string edge = add(u, "UM1_20240531120000.IDFH", "edge", 24h);
  add(u, "UM1_20240531115959.IDFH", "older", 24h + 1ms);
  for (int64_t days : {1, 0, -3}) {
    EXPECT_EQ(select(days), (std::vector<EventPair>{{edge, std::nullopt}})) << days;
    // The too-old binary is not counted anywhere.
    EXPECT_EQ(summary(), "forward scan: 1 pending  skipped_inflight=0  already_forwarded=0  cap=0");
  }
  // A two-day limit admits both binaries.
  EXPECT_EQ(select(2).size(), 2u);
}

// A binary with no report waits out the 60 s grace and counts as in flight until then. At 60 s - 1
// ns it stays; one more nanosecond sends it alone.
TEST_F(Selection, MissingReportGraceBoundary) {
  const std::string u = unit_dir("P", "UM1");
  const std::string bin = add(u, "UM1_20240601115900.IDFW", "x", 60s - 1ns);
  EXPECT_TRUE(select().empty());
  EXPECT_EQ(summary(), "forward scan: 0 pending  skipped_inflight=1  already_forwarded=0  cap=0");
  clock_.advance(1ns);
  EXPECT_EQ(select(), (std::vector<EventPair>{{bin, std::nullopt}}));
}

// The state records the digest as sent without its report, so the binary counts as already
// forwarded until a quiet report appears. It then goes out again with the report and is left alone
// once it is recorded with the report.
TEST_F(Selection, SentWithoutReportGoesAgainOnceTheReportIsQuiet) {
  const std::string u = unit_dir("P", "UM1");
  const std::string name = "UM1_20240601110000.IDFW";
  const std::string bin = add(u, name, "event", 1h);
  state_.mark_forwarded(sha256_hex("event"), name, 5, false);
  EXPECT_TRUE(select().empty());
  EXPECT_EQ(summary(), "forward scan: 0 pending  skipped_inflight=0  already_forwarded=1  cap=0");

  // A report still being written counts as absent.
  const std::string report = add(join_path(u, "TXT"), name + ".txt", "report", 4s);
  EXPECT_TRUE(select().empty());
  EXPECT_EQ(summary(), "forward scan: 0 pending  skipped_inflight=0  already_forwarded=1  cap=0");

  // The report, written 4 s before, is now exactly 5 s old and so quiet.
  clock_.advance(1s);
  const std::vector<PendingEvent> events = select_events();
  EXPECT_EQ((std::vector<EventPair>{events.begin(), events.end()}),
            (std::vector<EventPair>{{bin, report}}));
  // What the selection learned goes with the pair.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].binary_name, name);
  EXPECT_EQ(events[0].sha256, sha256_hex("event"));
  // 5 is the length of "event", the size read just before the digest.
  EXPECT_EQ(events[0].fingerprint.size, 5u);
  // `false` is the status of a digest recorded without its report.
  EXPECT_EQ(events[0].status, false);

  state_.mark_forwarded(sha256_hex("event"), name, 5, true);
  EXPECT_TRUE(select().empty());
  EXPECT_EQ(summary(), "forward scan: 0 pending  skipped_inflight=0  already_forwarded=1  cap=0");
}

// The binary is 2 min old, past the grace, so it goes alone while its 1 s old report is still
// busy. Once the report is 5 s old, the same binary, recorded without a report, is selected again
// together with it.
TEST_F(Selection, ReportStillBeingWrittenLetsTheBinaryGoAloneAfterTheGrace) {
  const std::string u = unit_dir("P", "UM1");
  const std::string name = "UM1_20240601110000.IDFH";
  const std::string bin = add(u, name, "event", 2min);
  const std::string report = add(join_path(u, "TXT"), name + ".txt", "partial", 1s);
  EXPECT_EQ(select(), (std::vector<EventPair>{{bin, std::nullopt}}));
  state_.mark_forwarded(sha256_hex("event"), name, 5, false);
  clock_.advance(4s);
  EXPECT_EQ(select(), (std::vector<EventPair>{{bin, report}}));
}

// The report is matched regardless of case (lower-case name, upper-case extension) and returned
// with the spelling found in the listing.
TEST_F(Selection, ReportFoundWhateverItsCaseAndReturnedAsListed) {
  const std::string u = unit_dir("P", "UM1");
  const std::string bin = add(u, "UM1_20240601110000.IDFW", "event", 1h);
  const std::string listed = add(join_path(u, "TXT"), "um1_20240601110000.idfw.TXT", "r", 1h);
  EXPECT_EQ(select(), (std::vector<EventPair>{{bin, listed}}));
}

// Trees copied from Windows machines may spell the report folder in any case.
TEST_F(Selection, ReportFolderFoundWhateverItsCase) {
  std::vector<EventPair> expected;
  int n = 0;
  for (const char* folder : {"TXT", "txt", "Txt", "tXT"}) {
    const std::string u = unit_dir("P", "UM" + std::to_string(++n));
    const std::string name = "UM" + std::to_string(n) + "_20240601110000.IDFW";
    const std::string bin = add(u, name, "event " + std::to_string(n), 1h - n * 1s);
    expected.push_back({bin, add(join_path(u, folder), name + ".txt", "r", 1h)});
  }
  EXPECT_EQ(select(), expected);
}

// With a cap of 1, only the oldest binary is digested. The files were just written, so no cached
// digest could stand in, and the `files_read` delta of 1 shows the two younger binaries were never
// read.
TEST_F(Selection, CapOneDigestsNothingAfterTheFirstPair) {
  const std::string u = unit_dir("P", "UM1");
  const std::string oldest = add(u, "UM1_20240601100000.IDFW", "one", 3h);
  add(u, "UM1_20240601110000.IDFW", "two", 2h);
  add(unit_dir("Q", "UM2"), "UM2_20240601113000.IDFW", "three", 90min);
  const DigestStats before = digest_stats();
  EXPECT_EQ(select(365, 1), (std::vector<EventPair>{{oldest, std::nullopt}}));
  EXPECT_EQ(digest_stats().files_read - before.files_read, 1u);
  EXPECT_EQ(summary(), "forward scan: 1 pending  skipped_inflight=0  already_forwarded=0  cap=1");
  // Without a cap, all three binaries are selected, including the one in project Q.
  EXPECT_EQ(select(365, 0).size(), 3u);
}

// Order follows modification time across projects and units, not the walk: B (2 h) comes before
// A/UM1 (1 h), which comes before A/UM3 (30 min).
TEST_F(Selection, OldestFirstAcrossUnits) {
  const std::string a = add(unit_dir("A", "UM1"), "UM1_20240601110000.IDFW", "a", 1h);
  const std::string b = add(unit_dir("B", "UM2"), "UM2_20240601100000.IDFW", "b", 2h);
  const std::string c = add(unit_dir("A", "UM3"), "UM3_20240601113000.IDFH", "c", 30min);
  EXPECT_EQ(select(),
            (std::vector<EventPair>{{b, std::nullopt}, {a, std::nullopt}, {c, std::nullopt}}));
}

// Binary and report are both dated 2 h ahead, so they have no wall age at first sight. Their age
// runs from that sighting: at 5 s - 1 ns they are not ready, at 5 s they are.
TEST_F(Selection, AFileDatedInTheFutureIsReadyOnceQuietForTheQuiescenceTime) {
  const std::string u = unit_dir("P", "UM1");
  const std::string name = "UM1_20240601120140.IDFW";
  const std::string bin = add(u, name, "future", -2h);
  const std::string report = add(join_path(u, "TXT"), name + ".txt", "r", -2h);
  EXPECT_TRUE(select().empty());
  EXPECT_EQ(summary(), "forward scan: 0 pending  skipped_inflight=1  already_forwarded=0  cap=0");
  // The pass at 5 s - 1 ns still finds nothing, because the age counted since first sight is just
  // short of the 5 s quiescence.
  clock_.advance(5s - 1ns);
  EXPECT_TRUE(select().empty());
  clock_.advance(1ns);
  EXPECT_EQ(select(), (std::vector<EventPair>{{bin, report}}));

  // Without what earlier passes saw, it waits until the wall clock passes its time.
  EXPECT_TRUE(find_pending_events(root_, state_, 365, 5, 60, 0, clock_).empty());
}

// Rewriting the binary with a different size but the same future date renews its sighting. By the
// second 4 s it is 8 s since the first sight but only 4 s since the renewal, so nothing is
// selected. It goes 5 s after the renewal. The report is an hour old and plays no part.
TEST_F(Selection, AChangeOfTheFileRenewsItsSighting) {
  const std::string u = unit_dir("P", "UM1");
  const std::string name = "UM1_20240601120140.IDFW";
  const std::string bin = add(u, name, "future", -1h);
  const std::string report = add(join_path(u, "TXT"), name + ".txt", "r", 1h);
  EXPECT_TRUE(select().empty());
  clock_.advance(4s);
  add(u, name, "future, longer", -1h);  // written again, same time
  EXPECT_TRUE(select().empty());
  clock_.advance(4s);
  EXPECT_TRUE(select().empty());
  clock_.advance(1s);
  EXPECT_EQ(select(), (std::vector<EventPair>{{bin, report}}));
}

// A wall clock put right after the files were first seen: the rules go on by the time that has
// really passed since.
TEST_F(Selection, QuiescenceAndGraceHoldAcrossAStepOfTheWallClock) {
  struct Case {
    std::chrono::seconds step;
  };
  // Each step, forwards or back, is applied after the first sight. Because ages are the
  // first-sight wall age plus the steady time since, the step alone decides nothing. `busy` (1 s +
  // 4 s = 5 s) becomes ready, and `lone` (10 s + 4 s + 45 s = 59 s) becomes ready only after one
  // more second.
  for (const Case c : {Case{48h}, Case{1h}, Case{-1h}, Case{-48h}}) {
    SCOPED_TRACE(c.step.count());
    TempDir d;
    // Each case gets a fresh tree, so its paths are new to the shared `sightings_`.
    root_ = d.sub("THORDATA");
    clock_.set(kNow);
    const std::string u = unit_dir("P", "UM1");
    // The tag makes each case's contents, and so their digests, differ, because `state_` keeps the
    // marks of earlier cases.
    const std::string tag = std::to_string(c.step.count());
    const std::string lone = add(u, "UM1_20240601115950.IDFW", "no report " + tag, 10s);
    const std::string busy = add(u, "UM1_20240601115959.IDFW", "busy " + tag, 1s);
    const std::string busy_report =
        add(join_path(u, "TXT"), "UM1_20240601115959.IDFW.txt", "r", 1s);
    EXPECT_TRUE(select().empty());
    clock_.step(c.step);
    EXPECT_TRUE(select().empty()) << "the step decided nothing";
    clock_.advance(4s);
    EXPECT_EQ(select(), (std::vector<EventPair>{{busy, busy_report}}));
    state_.mark_forwarded(sha256_hex("busy " + tag), "UM1_20240601115959.IDFW", 4, true);
    clock_.advance(45s);
    EXPECT_TRUE(select().empty()) << "the grace is 60 s from a first sight 10 s after the file";
    clock_.advance(1s);
    EXPECT_EQ(select(), (std::vector<EventPair>{{lone, std::nullopt}}));
  }
}

// A complete pass forgets the sightings of files it no longer looked at. Once the young binary is
// removed, the next pass leaves no sightings.
TEST_F(Selection, FilesNotSeenInACompleteSelectionAreForgotten) {
  const std::string u = unit_dir("P", "UM1");
  const std::string bin = add(u, "UM1_20240601115959.IDFW", "young", 1s);
  EXPECT_TRUE(select().empty());
  EXPECT_EQ(sightings_.size(), 1u);
  fs::remove(bin);
  EXPECT_TRUE(select().empty());
  EXPECT_EQ(sightings_.size(), 0u);
}

// Equal contents in two units give two pairs, because nothing is merged by digest within a pass.
// Once that digest is recorded under one name, both binaries count as already forwarded.
TEST_F(Selection, IdenticalBinariesInTwoUnitsAreBothSelected) {
  const std::string a = add(unit_dir("P", "UM1"), "UM1_20240601110000.IDFW", "same", 2h);
  const std::string b = add(unit_dir("P", "UM2"), "UM2_20240601110000.IDFW", "same", 1h);
  EXPECT_EQ(select(), (std::vector<EventPair>{{a, std::nullopt}, {b, std::nullopt}}));
  state_.mark_forwarded(sha256_hex("same"), "UM1_20240601110000.IDFW", 4, true);
  EXPECT_TRUE(select().empty());
  EXPECT_EQ(summary(), "forward scan: 0 pending  skipped_inflight=0  already_forwarded=2  cap=0");
}

// Candidates are only the event binaries lying directly in a unit folder. Files in the report
// folder, in deeper folders, at project or root level, names with a suffix after the event
// extension, other files, and a folder named like a binary are all ignored and not counted.
TEST_F(Selection, OnlyFilesDirectlyInUnitFoldersAreCandidates) {
  const std::string u = unit_dir("P", "UM1");
  const std::string real = add(u, "UM1_20240601110000.IDFW", "real", 1h);
  add(join_path(u, "TXT"), "UM1_20240601110001.IDFW", "in txt", 1h);
  add(join_path(u, "deeper"), "UM1_20240601110002.IDFW", "deeper", 1h);
  add(join_path(root_, "P"), "UM1_20240601110003.IDFW", "in project", 1h);
  add(root_, "UM1_20240601110004.IDFW", "in root", 1h);
  add(u, "UM1_20240601110005.IDFW.txt", "not an event", 1h);
  add(u, "notes.txt", "not an event", 1h);
  fs::create_directories(join_path(u, "UM1_20240601110006.IDFW"));
  EXPECT_EQ(select(), (std::vector<EventPair>{{real, std::nullopt}}));
  EXPECT_EQ(summary(), "forward scan: 1 pending  skipped_inflight=0  already_forwarded=0  cap=0");
}

TEST_F(Selection, MissingRootWarnsAndSelectsNothing) {
  EXPECT_TRUE(select().empty());
  EXPECT_EQ(diag_.warnings(),
            std::vector<std::string>{"forward scan: thordata root not found: " + root_});
  // `select` clears the capture, so the single warning after this pass belongs to it alone: a
  // plain file at the root path also warns and selects nothing.
  write_file(root_, "a file, not a folder");
  EXPECT_TRUE(select().empty());
  EXPECT_EQ(diag_.warnings().size(), 1u);
}

// Lookups share the `TxtListingCache`, so each unit's report folder is listed once per cache. A
// report added afterwards stays unseen until a fresh cache is used. The 2 s old report is busy
// under a 5 s quiescence but quiet under 1 s.
TEST(TxtLookup, ListsEachUnitOnceAndSkipsBusyReports) {
  TempDir dir;
  const TimePoint now = kNow;
  const std::string unit = dir.sub("UM1");
  const std::string txt = join_path(unit, "TXT");
  write_file(join_path(txt, "A_1.IDFW.txt"), "r");
  set_mtime(join_path(txt, "A_1.IDFW.txt"), now - 10s);
  write_file(join_path(txt, "B_1.IDFW.TXT"), "r");
  set_mtime(join_path(txt, "B_1.IDFW.TXT"), now - 2s);
  TxtListingCache cache;
  EXPECT_EQ(find_txt_in_unit(unit, "a_1.idfw", now, 5, cache), join_path(txt, "A_1.IDFW.txt"));
  EXPECT_EQ(find_txt_in_unit(unit, "B_1.IDFW", now, 5, cache), std::nullopt);
  EXPECT_EQ(find_txt_in_unit(unit, "B_1.IDFW", now, 1, cache), join_path(txt, "B_1.IDFW.TXT"));
  // A report created after the listing is not seen in the same run.
  write_file(join_path(txt, "C_1.IDFW.txt"), "r");
  set_mtime(join_path(txt, "C_1.IDFW.txt"), now - 10s);
  EXPECT_EQ(find_txt_in_unit(unit, "C_1.IDFW", now, 5, cache), std::nullopt);
  TxtListingCache fresh;
  EXPECT_EQ(find_txt_in_unit(unit, "C_1.IDFW", now, 5, fresh), join_path(txt, "C_1.IDFW.txt"));
  // No TXT folder: an empty listing is remembered.
  EXPECT_EQ(find_txt_in_unit(dir.sub("UM2"), "A_1.IDFW", now, 5, fresh), std::nullopt);
  // A unit without a report folder still gets a cache entry, so it is not listed again.
  EXPECT_EQ(fresh.count(dir.sub("UM2")), 1u);
}

// An exact "TXT" folder wins. Otherwise the first other spelling in name order is used, and here
// "Txt" comes before "txt". In UM2 the file named "txt" and the folder "txt2" do not qualify,
// leaving "tXt". UM3 does not exist and yields an empty path.
TEST(TxtLookup, ExactTxtFolderFirstThenTheFirstOtherSpellingByName) {
  TempDir dir;
  const std::string unit = dir.sub("UM1");
  for (const char* folder : {"txt", "Txt", "TXT"}) {
    const std::string report = join_path(join_path(unit, folder), "A_1.IDFW.txt");
    write_file(report, folder);
    set_mtime(report, kNow - 10s);
  }
  write_file(join_path(dir.sub("UM2"), "txt"), "a file, not a folder");
  fs::create_directories(join_path(dir.sub("UM2"), "tXt"));
  fs::create_directories(join_path(dir.sub("UM2"), "txt2"));

  EXPECT_EQ(detail::txt_folder_of_unit(unit), join_path(unit, "TXT"));
  fs::remove_all(join_path(unit, "TXT"));
  EXPECT_EQ(detail::txt_folder_of_unit(unit), join_path(unit, "Txt"));
  EXPECT_EQ(detail::txt_folder_of_unit(dir.sub("UM2")), join_path(dir.sub("UM2"), "tXt"));
  EXPECT_EQ(detail::txt_folder_of_unit(dir.sub("UM3")), "");

  TxtListingCache cache;
  EXPECT_EQ(find_txt_in_unit(unit, "A_1.IDFW", kNow, 5, cache),
            join_path(join_path(unit, "Txt"), "A_1.IDFW.txt"));
  // UM2's report folder is found but holds no report.
  EXPECT_EQ(find_txt_in_unit(dir.sub("UM2"), "A_1.IDFW", kNow, 5, cache), std::nullopt);
}

// A missing file is never quiescent, even with a quiescence of 0. An age of exactly 5 s is
// quiescent, and 1 ns less is not.
TEST(Quiescence, MissingFileIsNotQuiescent) {
  TempDir dir;
  EXPECT_FALSE(is_quiescent(dir.sub("gone"), kNow, 0));
  write_file(dir.sub("f"), "x");
  set_mtime(dir.sub("f"), kNow - 5s);
  EXPECT_TRUE(is_quiescent(dir.sub("f"), kNow, 5));
  EXPECT_FALSE(is_quiescent(dir.sub("f"), kNow - 1ns, 5));
}

// Digests of a short file, a 200 000-byte file and an empty file are checked against `sha256_hex`
// of the same bytes. A missing path and a folder both throw `std::system_error`.
TEST(Sha256OfFile, DigestsWholeFilesAndThrowsOnErrors) {
  TempDir dir;
  write_file(dir.sub("abc"), "abc");
  EXPECT_EQ(sha256_of_file(dir.sub("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big;
  for (int i = 0; i < 200'000; ++i) big += static_cast<char>(i * 7 % 251);
  write_file(dir.sub("big"), big);
  EXPECT_EQ(sha256_of_file(dir.sub("big")), sha256_hex(big));
  write_file(dir.sub("empty"), "");
  EXPECT_EQ(sha256_of_file(dir.sub("empty")), sha256_hex(""));
  EXPECT_THROW(sha256_of_file(dir.sub("missing")), std::system_error);
  EXPECT_THROW(sha256_of_file(dir.str()), std::system_error);
}

// A state file damaged past reading (here cut short) keeps its history waiting for a decision:
// what can still be read of it is recovered, events written after it go out at once, and the
// rest goes out only once the hold is released.
TEST_F(Selection, ADamagedStateHoldsItsHistoryUntilReleased) {
  const std::string u = unit_dir("P", "UM1");
  const std::string recorded = add(u, "UM1_20240601100000.IDFH", "recorded", 3h);
  const std::string unrecorded = add(u, "UM1_20240601110000.IDFH", "unrecorded", 2h);
  const std::string fresh = add(u, "UM1_20240601113000.IDFH", "fresh", 30min);
  const std::string path = dir_.sub("damaged.json");
  {
    ForwardState good(path, clock_);
    good.mark_forwarded(sha256_hex("recorded"), "UM1_20240601100000.IDFH", 8);
    ASSERT_TRUE(good.save());
  }
  const std::string text = read_file(path);
  // Cutting off the last 12 characters leaves a state file that cannot be read whole.
  write_file(path, text.substr(0, text.size() - 12));
  // This date puts the damaged file between "unrecorded" (2 h) and "fresh" (30 min).
  set_mtime(path, kNow - 1h);

  const auto pending = [&](const ForwardState& s) {
    const auto events = find_pending_events(root_, s, 365, 5, 60, 0, clock_, &sightings_);
    return std::vector<EventPair>(events.begin(), events.end());
  };
  ForwardState damaged(path, clock_);
  EXPECT_EQ(damaged.count(), 1u);
  ASSERT_TRUE(damaged.held_history().has_value());
  EXPECT_EQ(pending(damaged), (std::vector<EventPair>{{fresh, std::nullopt}}));
  damaged.mark_forwarded(sha256_hex("fresh"), "UM1_20240601113000.IDFH", 5);

  // The hold outlives the store and the damaged file, which is kept aside.
  ForwardState reloaded(path, clock_);
  // The reload finds both the recovered entry and "fresh", and it holds the history too.
  EXPECT_EQ(reloaded.count(), 2u);
  ASSERT_TRUE(reloaded.held_history().has_value());
  EXPECT_TRUE(pending(reloaded).empty());

  EXPECT_EQ(release_held_history(path), std::nullopt);
  damaged.refresh_held_history();
  EXPECT_FALSE(damaged.held_history().has_value());
  // After the release, "unrecorded" goes out, while "recorded" stays known from the recovered
  // entry.
  EXPECT_EQ(pending(damaged), (std::vector<EventPair>{{unrecorded, std::nullopt}}));
}

class DigestCacheTest : public Selection {};

// Five binaries an hour old are recorded, and one is pending. The second pass reads no bytes at
// all, since every unchanged file's digest comes from the cache.
TEST_F(DigestCacheTest, SecondPassOverUnchangedFilesReadsNothing) {
  std::vector<std::string> contents;
  for (int i = 0; i < 5; ++i) {
    const std::string c = "event " + std::to_string(i);
    const std::string name = "UM1_2024060110000" + std::to_string(i) + ".IDFW";
    add(unit_dir("P", "UM1"), name, c, 1h);
    state_.mark_forwarded_unsaved(sha256_hex(c), name, c.size(), true);
  }
  const std::string pending = add(unit_dir("P", "UM2"), "UM2_20240601100000.IDFH", "new", 2h);
  const auto first = select();
  EXPECT_EQ(first, (std::vector<EventPair>{{pending, std::nullopt}}));
  const DigestStats before = digest_stats();
  EXPECT_EQ(select(), first);
  EXPECT_EQ(summary(), "forward scan: 1 pending  skipped_inflight=0  already_forwarded=5  cap=0");
  EXPECT_EQ(digest_stats().files_read, before.files_read);
  EXPECT_EQ(digest_stats().bytes_read, before.bytes_read);
}

// "content A" and "content B" have the same size, so the re-read after the rewrite is caused by
// the new modification time. Once A is recorded, the binary now holding B is still pending.
TEST_F(DigestCacheTest, ChangedFilesAreDigestedAgain) {
  const std::string u = unit_dir("P", "UM1");
  const std::string path = add(u, "UM1_20240601100000.IDFW", "content A", 2h);
  EXPECT_EQ(sha256_of_file(path), sha256_hex("content A"));
  DigestStats before = digest_stats();
  EXPECT_EQ(sha256_of_file(path), sha256_hex("content A"));
  EXPECT_EQ(digest_stats().files_read, before.files_read);

  // New content of the same size with a new modification time.
  add(u, "UM1_20240601100000.IDFW", "content B", 1h);
  before = digest_stats();
  EXPECT_EQ(sha256_of_file(path), sha256_hex("content B"));
  EXPECT_EQ(digest_stats().files_read, before.files_read + 1);
  state_.mark_forwarded(sha256_hex("content A"), "UM1_20240601100000.IDFW", 9, true);
  EXPECT_EQ(select(), (std::vector<EventPair>{{path, std::nullopt}}));

  // Another file put in its place with the same size and modification time.
  const std::string other = add(u, "elsewhere", "content C", 1h);
  // The replacement has the same size and modification time as the cached file but is a different
  // file, and its digest is taken anew.
  fs::rename(other, path);
  EXPECT_EQ(sha256_of_file(path), sha256_hex("content C"));
}

// Files dated two days ahead of the clock (a workstation booted with a reset clock): each recorded
// file is read once, not at every pass.
TEST_F(DigestCacheTest, FilesDatedAheadOfTheClockAreReadOnce) {
  const TimePoint real_now =
      std::chrono::time_point_cast<TimePoint::duration>(std::chrono::system_clock::now());
  clock_.set(real_now);
  const std::string u = unit_dir("P", "UM1");
  for (int i = 0; i < 5; ++i) {
    const std::string c = "recorded " + std::to_string(i);
    const std::string name = "UM1_2024060110000" + std::to_string(i) + ".IDFW";
    const std::string path = join_path(u, name);
    write_file(path, c);
    set_mtime(path, real_now + 48h + std::chrono::seconds(i));
    state_.mark_forwarded_unsaved(sha256_hex(c), name, c.size(), true);
  }
  const DigestStats before = digest_stats();
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(select().empty());
    clock_.advance(60s);
  }
  EXPECT_EQ(summary(), "forward scan: 0 pending  skipped_inflight=0  already_forwarded=5  cap=0");
  EXPECT_EQ(digest_stats().files_read - before.files_read, 5u);

  // Written again while the clock is behind: its new time is near the clock, and it is read anew.
  const std::string changed = join_path(u, "UM1_20240601100000.IDFW");
  // Written without `set_mtime`, the file gets a modification time near the real clock, and the
  // changed attributes force one new read.
  write_file(changed, "recorded X");
  const DigestStats again = digest_stats();
  EXPECT_EQ(sha256_of_file(changed), sha256_hex("recorded X"));
  EXPECT_EQ(digest_stats().files_read - again.files_read, 1u);
}

// A file written a moment ago is read at both calls, so its digest was not reused.
TEST_F(DigestCacheTest, FreshFilesAreNotCached) {
  const std::string path = join_path(dir_.str(), "fresh");
  write_file(path, "still settling");
  const DigestStats before = digest_stats();
  EXPECT_EQ(sha256_of_file(path), sha256_hex("still settling"));
  EXPECT_EQ(sha256_of_file(path), sha256_hex("still settling"));
  EXPECT_EQ(digest_stats().files_read, before.files_read + 2);
}

}  // namespace
}  // namespace varnock
