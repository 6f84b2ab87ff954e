/*
 * Tests, each in a fresh temporary folder, that each role keeps its recorded path and that a
 * damaged record is rewritten. They also check that a move carries a leftover journal into the
 * moved state, and what the seeding tool reports for matching, non-matching and unwritable cases.
 */
#include "forwarder/state_location.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "forwarder/forward_state.h"
#include "forwarder/state_journal.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Two distinct 64-character digests to mark as forwarded.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

TEST(StateLocation, EachRoleKeepsItsPathAndADamagedRecordIsWrittenAnew) {
  TempDir dir;
  EXPECT_EQ(recorded_state_path(dir.str(), "primary"), "");
  ASSERT_TRUE(record_state_path(dir.str(), "primary", "/logs/primary.json"));
  ASSERT_TRUE(record_state_path(dir.str(), "mirror", "/logs/mirror.json"));
  EXPECT_EQ(recorded_state_path(dir.str(), "primary"), "/logs/primary.json");
  EXPECT_EQ(recorded_state_path(dir.str(), "mirror"), "/logs/mirror.json");

  // A truncated record does not parse, so it reads as empty. The next write replaces it, holding
  // only the new role in sorted, CR LF layout.
  write_file(dir.sub(kStatePathsFile), "{\"primary\": ");
  EXPECT_EQ(recorded_state_path(dir.str(), "primary"), "");
  ASSERT_TRUE(record_state_path(dir.str(), "mirror", "/elsewhere/mirror.json"));
  EXPECT_EQ(read_file(dir.sub(kStatePathsFile)),
            "{\r\n  \"mirror\": \"/elsewhere/mirror.json\"\r\n}");
}

// A state a crash left with a journal arrives whole: the journal is folded in before the move.
TEST(StateLocation, MovingAStateTakesItsJournalAlong) {
  TempDir dir;
  const std::string from = dir.sub("old/state.json");
  const std::string to = dir.sub("new/state.json");
  {
    ForwardState state(from);
    ASSERT_TRUE(state.mark_forwarded(kDigestA, "UM1_20240101000000.IDFW", 10));
    ASSERT_TRUE(state.save());
    // This second mark is not saved, and after abandon() it is only in the journal, as the
    // assertion below checks.
    ASSERT_TRUE(state.mark_forwarded(kDigestB, "UM1_20240101000100.IDFW", 20));
    state.abandon();
  }
  ASSERT_TRUE(fs::exists(from + kStateJournalSuffix));
  EXPECT_TRUE(state_exists(from));
  // move_state needs the destination folder to exist already.
  fs::create_directories(dir.path() / "new");

  // Both digests at the new place show that the journal was folded in before the move.
  EXPECT_EQ(move_state(from, to), std::nullopt);
  EXPECT_FALSE(state_exists(from));
  EXPECT_FALSE(fs::exists(to + kStateJournalSuffix));
  ForwardState moved(to);
  EXPECT_TRUE(moved.is_forwarded(kDigestA));
  EXPECT_TRUE(moved.is_forwarded(kDigestB));
}

TEST(StateLocation, ASeededStateIsRecordedForTheRolesWhosePathItIs) {
  TempDir dir;
  const std::string seeded = dir.sub("logs/state.json");
  write_file(seeded, "{}");
  const std::string other = dir.sub("logs/other.json");

  // Only the primary path names the seeded file, so only that role is recorded.
  EXPECT_EQ(remember_seeded_state(seeded, dir.str(), seeded, other),
            "[seed] recorded as the agent's primary forward state");
  EXPECT_EQ(recorded_state_path(dir.str(), "primary"), seeded);
  EXPECT_EQ(recorded_state_path(dir.str(), "mirror"), "");

  EXPECT_EQ(remember_seeded_state(seeded, dir.str(), seeded, seeded),
            "[seed] recorded as the agent's primary and mirror forward state");
  EXPECT_EQ(recorded_state_path(dir.str(), "mirror"), seeded);

  // Neither path is the seeded file, so nothing is recorded and the note names the primary path.
  EXPECT_EQ(remember_seeded_state(seeded, dir.str(), other, other),
            "[seed] note: the agent's settings keep the primary forward state at " + other +
                "; it uses this file only once it is there or qmr_state_file names it");

  // The record cannot be written where a folder stands in its place.
  TempDir blocked;
  // A folder that holds a child cannot be replaced by the record file, so the write fails.
  fs::create_directories(blocked.path() / kStatePathsFile / "x");
  EXPECT_EQ(remember_seeded_state(seeded, blocked.str(), seeded, other),
            "[seed] note: could not record where this state lies in " +
                (blocked.path() / kStatePathsFile).string());
}

}  // namespace
}  // namespace varnock
