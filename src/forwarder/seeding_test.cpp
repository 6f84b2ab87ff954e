/*
 * Tests for seed_state_from_folder, which walks a THORDATA root, marks the event binaries it finds
 * as forwarded in a ForwardState and logs through a callback. The SeedTest fixture writes files
 * under a temporary folder, dates each one relative to its FakeClock, collects every logged line
 * in lines_, and hands the seeder that clock unless a test passes its own. The tests cover which
 * files count, how each one is counted, the age limit (including the exact boundary that
 * find_pending_events must share), a second run that leaves the file alone, progress lines, the
 * saved file's bytes and how often saves happen.
 */
#include "forwarder/seeding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/paths.h"
#include "core/times.h"
#include "fake_clock.h"
#include "forwarder/diagnostics.h"
#include "forwarder/pending_events.h"
#include "platform/digest.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A clock that moves on by `step` every time it is read.
class TickingClock final : public Clock {
 public:
  explicit TickingClock(std::chrono::milliseconds step) : step_(step) {}
  // The step is added before the value is returned, so the first reading is already one step past
  // construction; the mutex is there because a const method updates the mutable time.
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_ += step_;
  }

 private:
  std::chrono::milliseconds step_;
  mutable std::mutex mutex_;
  // Starts from real wall-clock time, so only the gaps between readings are fixed.
  mutable TimePoint now_ = std::chrono::system_clock::now();
};

class SeedTest : public ::testing::Test {
 protected:
  std::string root() const { return tmp_.sub("THORDATA"); }
  std::string file(const std::string& rel, const std::string& data,
                   std::chrono::seconds age = 3600s) {
    const std::string p = tmp_.sub("THORDATA/" + rel);
    test::write_file(p, data);
    // The age is measured back from the fixture clock's current reading; the default of one hour
    // sits well inside the default 365-day limit.
    test::set_mtime(p, clock_.now() - age);
    return p;
  }
  // A null `c` means the fixture's FakeClock; every logged line is appended to lines_ for the
  // tests to compare.
  SeedCounts seed(ForwardState& state, int64_t days = 365, const Clock* c = nullptr) {
    return seed_state_from_folder(
        root(), state, days, [this](const std::string& l) { lines_.push_back(l); },
        c ? *c : clock_);
  }

  test::TempDir tmp_;
  test::FakeClock clock_;
  std::vector<std::string> lines_;
};

TEST_F(SeedTest, MissingRootWritesOneLineAndNoFile) {
  ForwardState state(tmp_.sub("state.json"), clock_);
  // An absent root gives all-zero counts, exactly one log line, and no state file written.
  EXPECT_EQ(seed(state), SeedCounts{});
  EXPECT_EQ(lines_, std::vector<std::string>{"[seed] thordata root not found: " + root()});
  EXPECT_FALSE(fs::exists(tmp_.sub("state.json")));
}

TEST_F(SeedTest, SeedsUnitFolderBinariesOnlyAndCountsEachOutcome) {
  file("P/UM1/UM1_20240101000000.IDFW", "new waveform");
  file("P/UM1/um1_20240101000001.idfh", "new histogram");
  file("P/UM1/UM1_20220101000000.IDFW", "too old", 400 * 24h);
  file("P/UM1/UM1_20240101000002.IDFW", "known without report");
  file("P/UM1/TXT/UM1_20240101000000.IDFW.txt", "report");
  file("P/UM1/TXT/UM1_20240101000003.IDFW", "inside TXT");
  file("P/UM1/UM1_20240101000000.IDFW.cdb", "not an event");
  file("P/UM1_20240101000004.IDFW", "in a project folder");
  file("UM1_20240101000005.IDFW", "in the root");
  ForwardState state(tmp_.sub("out/state.json"), clock_);
  state.mark_forwarded_unsaved(sha256_hex("known without report"), "old name", 20, false);

  // Only the four binaries directly inside the unit folder P/UM1 are scanned: files in its TXT
  // folder, the .cdb file, and binaries in the project folder or the root are not. The lower-case
  // .idfh name counts too. Of the four, two are seeded, one is already known and one is 400 days
  // old.
  EXPECT_EQ(seed(state), (SeedCounts{4, 2, 1, 1}));
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "[seed] done.  scanned=4  seeded=2  already_known=1  skipped_too_old=1"});
  EXPECT_EQ(state.status(sha256_hex("new waveform")), true);
  EXPECT_EQ(state.status(sha256_hex("new histogram")), true);
  // The entry that was already there keeps its had_report of false, so seeding does not overwrite
  // known entries; newly seeded ones read true.
  EXPECT_EQ(state.status(sha256_hex("known without report")), false);
  EXPECT_FALSE(state.is_forwarded(sha256_hex("too old")));
  EXPECT_FALSE(state.is_forwarded(sha256_hex("inside TXT")));

  // The folder was created and the file holds all three entries, with the right names.
  ForwardState reread(tmp_.sub("out/state.json"));
  // Three entries: the two seeded plus the one marked beforehand. Reading them back also shows
  // that the missing out/ folder was created.
  EXPECT_EQ(reread.count(), 3u);
  const std::string text = test::read_file(tmp_.sub("out/state.json"));
  EXPECT_NE(text.find("\"filename\": \"um1_20240101000001.idfh\""), std::string::npos);
  // The file keeps the name as found on disk, lower case included; 12 is the length of "new
  // waveform".
  EXPECT_NE(text.find("\"size\": 12"), std::string::npos);
}

TEST_F(SeedTest, AgeLimitOfZeroDaysMeansOneDay) {
  file("P/UM1/UM1_20240101000000.IDFW", "twelve hours", 12h);
  file("P/UM1/UM1_20240101000001.IDFW", "two days", 48h);
  ForwardState state(tmp_.sub("state.json"), clock_);
  // With 0 days, the 12-hour-old file is seeded and the 48-hour-old one is skipped, as a one-day
  // limit would do.
  EXPECT_EQ(seed(state, 0), (SeedCounts{2, 1, 0, 1}));
}

// Seeding and selection share one age limit: a binary one of them finds too old, the other must
// too, to the tick (a "now" with a fraction of a second is where rounding through seconds would
// differ). 100 ns is the finest step Windows keeps in file times.
TEST(SeedingAndSelection, AgreeOnTheAgeLimitBoundary) {
  test::TempDir tmp;
  const TimePoint now = date::sys_days(date::year(2024) / 6 / 1) + 12h + 500ms;
  test::FakeClock clock(now);
  const std::string root = tmp.sub("THORDATA");
  const std::string unit = join_path(join_path(root, "P"), "UM1");
  const std::string edge = join_path(unit, "UM1_20240531120000.IDFH");
  const std::string older = join_path(unit, "UM1_20240531115959.IDFH");
  test::write_file(edge, "at the limit");
  test::set_mtime(edge, now - 24h);
  test::write_file(older, "one tick beyond");
  test::set_mtime(older, now - 24h - 100ns);

  ForwardState empty(tmp.sub("empty.json"), clock);
  // With an empty state, selection returns only the file at exactly 24 hours, paired with no
  // report.
  const std::vector<PendingEvent> selected = find_pending_events(root, empty, 1, 5, 60, 0, clock);
  EXPECT_EQ((std::vector<EventPair>{selected.begin(), selected.end()}),
            (std::vector<EventPair>{{edge, std::nullopt}}));

  ForwardState seeded(tmp.sub("seeded.json"), clock);
  EXPECT_EQ(seed_state_from_folder(
                root, seeded, 1, [](const std::string&) {}, clock),
            (SeedCounts{2, 1, 0, 1}));
  EXPECT_TRUE(seeded.is_forwarded(sha256_hex("at the limit")));
  EXPECT_FALSE(seeded.is_forwarded(sha256_hex("one tick beyond")));
}

TEST_F(SeedTest, SecondRunSeedsNothingAndLeavesTheFileAlone) {
  file("P/UM1/UM1_20240101000000.IDFW", "a");
  file("Q/UM2/UM2_20240101000000.IDFH", "b");
  {
    ForwardState state(tmp_.sub("state.json"), clock_);
    EXPECT_EQ(seed(state), (SeedCounts{2, 2, 0, 0}));
  }
  const std::string before = test::read_file(tmp_.sub("state.json"));
  const auto mtime = fs::last_write_time(tmp_.sub("state.json"));
  // With the clock moved on, any rewrite would carry new forwarded_at times, so the equal bytes
  // and mtime below show nothing was written.
  clock_.advance(10s);
  ForwardState again(tmp_.sub("state.json"), clock_);
  EXPECT_EQ(seed(again), (SeedCounts{2, 0, 2, 0}));
  EXPECT_EQ(test::read_file(tmp_.sub("state.json")), before);
  EXPECT_EQ(fs::last_write_time(tmp_.sub("state.json")), mtime);
}

TEST_F(SeedTest, ProgressLinesEveryThousandSeeded) {
  for (int i = 0; i < 2500; ++i) {
    char name[64];
    // The digit before the six-digit counter alternates between 0 and 1, giving names such as
    // UM7_20240101000007.IDFW; each file gets different content, so all 2500 digests differ.
    std::snprintf(name, sizeof name, "P/UM7/UM7_2024010%d%06d.IDFW", i % 2, i);
    file(name, "event " + std::to_string(i));
  }
  ForwardState state(tmp_.sub("state.json"), clock_);
  EXPECT_EQ(seed(state), (SeedCounts{2500, 2500, 0, 0}));
  // A progress line after each full thousand seeded, so 1000 and 2000 but none at 2500, then the
  // summary.
  EXPECT_EQ(lines_,
            (std::vector<std::string>{
                "[seed] progress: 1000 seeded so far...", "[seed] progress: 2000 seeded so far...",
                "[seed] done.  scanned=2500  seeded=2500  already_known=0  skipped_too_old=0"}));
  EXPECT_EQ(ForwardState(tmp_.sub("state.json")).count(), 2500u);
}

TEST_F(SeedTest, BatchedSavesWriteTheSameFileAsOneSavePerEntry) {
  std::vector<std::pair<std::string, std::string>> events;
  for (int i = 0; i < 5; ++i) {
    const std::string name = "UM1_2024010100000" + std::to_string(i) + ".IDFW";
    const std::string data = "data " + std::to_string(i);
    file("P/UM1/" + name, data);
    events.emplace_back(name, data);
  }
  ForwardState seeded(tmp_.sub("seeded.json"), clock_);
  seed(seeded);
  ForwardState by_hand(tmp_.sub("by_hand.json"), clock_);
  for (const auto& [name, data] : events) {
    // The fixed FakeClock gives both stores the same forwarded_at. Equal bytes after compact show
    // that seeding records had_report as true and the same fields as per-entry marking.
    by_hand.mark_forwarded(sha256_hex(data), name, data.size(), true);
  }
  by_hand.compact();
  EXPECT_EQ(test::read_file(tmp_.sub("seeded.json")), test::read_file(tmp_.sub("by_hand.json")));
}

TEST_F(SeedTest, SavesAtMostOncePerSecondAndWarnsForEveryFailedSave) {
  for (int i = 0; i < 6; ++i)
    file("P/UM1/UM1_2024010100000" + std::to_string(i) + ".IDFW", "data " + std::to_string(i));
  // The state file's folder is a regular file, so every save fails.
  test::write_file(tmp_.sub("blocker"), "");
  const std::string path = tmp_.sub("blocker/state.json");
  {
    // Time stands still: one save, at the end.
    DiagCapture diag;
    ForwardState state(path, clock_);
    EXPECT_EQ(seed(state).seeded, 6);
    // With time frozen, no intermediate save comes due, so the only failed save is the final one;
    // the six entries stay in memory.
    EXPECT_EQ(diag.warnings().size(), 1u);
    EXPECT_EQ(state.count(), 6u);
  }
  {
    // 400 ms per reading of the clock: each entry costs two readings, so a save (and its
    // warning) comes after every second entry, plus the final one.
    DiagCapture diag;
    TickingClock ticking(400ms);
    // Only the seeder reads the ticking clock; the store itself keeps the fixture's frozen clock.
    ForwardState state(path, clock_);
    EXPECT_EQ(seed(state, 365, &ticking).seeded, 6);
    const auto warnings = diag.warnings();
    EXPECT_GE(warnings.size(), 3u);
    EXPECT_LE(warnings.size(), 5u);
    for (const auto& w : warnings) {
      // rfind(prefix, 0) returning 0 means that each warning begins with this prefix.
      EXPECT_EQ(w.rfind("failed to save forward state to " + path + ": ", 0), 0u) << w;
    }
  }
}

}  // namespace
}  // namespace varnock
