#include "forwarder/state_journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "forwarder/diagnostics.h"
#include "forwarder/forward_state.h"
#include "platform/digest.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string digest(char c) { return std::string(64, c); }

// What a crash leaves: the state file and the journal as they stand while the store still lives.
struct Crashed {
  std::string state, journal;
};

Crashed crash_after(const std::string& path, const std::vector<char>& before_save,
                    const std::vector<char>& after_save) {
  ForwardState state(path);
  for (char c : before_save) state.mark_forwarded(digest(c), std::string("e") + c, 1);
  state.save();
  for (char c : after_save) state.mark_forwarded(digest(c), std::string("e") + c, 2, c != 'z');
  return {read_file(path), read_file(path + kStateJournalSuffix)};
}

TEST(StateJournal, RecordingAppendsOneLineAndTheEndOfAPassFoldsItIn) {
  TempDir dir;
  const std::string path = dir.sub("s.json");
  ForwardState state(path);
  state.mark_forwarded(digest('a'), "a", 1);
  state.save();
  const std::string file = read_file(path);
  state.mark_forwarded(digest('b'), "b", 2, false);
  state.mark_forwarded(digest('c'), "c\xC3\xA9\"", 3);
  // The file is left alone; the journal holds a first line naming the file, then one per entry.
  EXPECT_EQ(read_file(path), file);
  const std::string journal = read_file(path + kStateJournalSuffix);
  EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 3);
  std::string first_line;
  append_journal_header(first_line, sha256_hex(file));
  EXPECT_EQ(journal.rfind(first_line, 0), 0u) << journal;
  EXPECT_NE(journal.find("\"c\\u00e9\\\"\""), std::string::npos) << journal;
  ASSERT_TRUE(state.compact());
  EXPECT_FALSE(fs::exists(path + kStateJournalSuffix));
  // Now the file alone is complete.
  ForwardState again(path);
  EXPECT_EQ(again.count(), 3u);
  EXPECT_EQ(again.status(digest('b')), false);
}

// The end of a pass folds the journal in only while that is cheap: a small file at once, a large
// one once the journal holds an eighth of its size; the store's end folds it in whatever its size.
TEST(StateJournal, TheEndOfAPassFoldsInASmallStateAtOnceAndALargeOneByItsShare) {
  TempDir dir;
  const std::string path = dir.sub("s.json");
  const std::string journal = path + kStateJournalSuffix;
  auto digest_of = [](int i) {
    std::string d = std::to_string(i);
    return std::string(64 - d.size(), '0') + d;
  };
  {
    ForwardState state(path);
    state.mark_forwarded(digest_of(0), "e", 1);
    ASSERT_TRUE(state.end_pass());
    EXPECT_FALSE(fs::exists(journal));
    for (int i = 1; i < 600; ++i) state.mark_forwarded_unsaved(digest_of(i), "e", 1);
    ASSERT_TRUE(state.save());
  }
  const auto file_size = fs::file_size(path);
  ASSERT_GT(file_size, 64u << 10);
  const std::string file = read_file(path);
  {
    ForwardState state(path);
    int n = 600;
    state.mark_forwarded(digest_of(n++), "e", 1);
    ASSERT_TRUE(state.end_pass());
    EXPECT_EQ(read_file(path), file);
    ASSERT_TRUE(fs::exists(journal));
    // An eighth of the file's size in the journal: the next end of a pass folds it in.
    while (fs::file_size(journal) * 8 < file_size) state.mark_forwarded(digest_of(n++), "e", 1);
    EXPECT_EQ(read_file(path), file);
    ASSERT_TRUE(state.end_pass());
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(ForwardState(path).count(), static_cast<size_t>(n));
    // A store's end folds in what one pass left.
    state.mark_forwarded(digest_of(n++), "e", 1);
    ASSERT_TRUE(state.end_pass());
    ASSERT_TRUE(fs::exists(journal));
  }
  EXPECT_FALSE(fs::exists(journal));
  const std::string before = read_file(path);
  size_t count = 0;
  // An abandoned store leaves the file and its journal as they are.
  {
    ForwardState state(path);
    state.mark_forwarded(digest_of(9999), "e", 1);
    count = state.count();
    state.abandon();
  }
  EXPECT_EQ(read_file(path), before);
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_EQ(ForwardState(path).count(), count);
}

// A journal extends one version of its state file. What a crash leaves is replayed; what does not
// belong to the file beside it, or is damaged, is warned about and kept aside, never appended to.
TEST(StateJournal, ReplayAfterACrash) {
  TempDir dir;
  const std::string path = dir.sub("s.json");
  const Crashed crashed = crash_after(dir.sub("live.json"), {'a'}, {'b', 'c', 'z'});
  const Crashed other = crash_after(dir.sub("other.json"), {'o', 'p'}, {'q'});
  const std::string journal = crashed.journal;
  ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 4);
  const size_t first = journal.find('\n') + 1;
  const size_t second = journal.find('\n', first) + 1;
  const size_t third = journal.find('\n', second) + 1;
  const std::string folded = [&] {
    write_file(dir.sub("folded.json"), crashed.state);
    write_file(dir.sub("folded.json") + kStateJournalSuffix, journal);
    ForwardState state(dir.sub("folded.json"));
    EXPECT_TRUE(state.save());
    return read_file(dir.sub("folded.json"));
  }();

  struct Case {
    const char* name;
    std::string state;
    std::string journal;
    size_t count;
    bool warned;        // and the journal kept aside
    bool told = false;  // replayed, with a warning
  };
  std::string middle_damaged = journal;
  middle_damaged[second + 20] ^= 1;
  std::string last_damaged = journal;
  last_damaged[third + 20] ^= 1;
  const Case cases[] = {
      {"Whole", crashed.state, journal, 4, false},
      {"TornLastLine", crashed.state, journal.substr(0, journal.size() - 7), 3, true},
      {"LastLineWithoutItsLineBreak", crashed.state, journal.substr(0, journal.size() - 1), 3,
       true},
      {"DamagedLastLine", crashed.state, last_damaged, 3, true},
      {"DamagedMiddleLine", crashed.state, middle_damaged, 3, true},
      // An older journal has no first line: trusted as before, with a word of how many entries.
      {"JournalOfAnEarlierVersion", crashed.state, journal.substr(first), 4, false, true},
      // Taken from another state, or left after its file was removed: not trusted.
      {"JournalOfAnotherState", other.state, journal, 2, true},
      {"JournalWithoutStateFile", "", journal, 0, true},
      // A fold cut short after its rename: the file holds everything already.
      {"JournalAlreadyFoldedIn", folded, journal, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (!c.state.empty()) write_file(path, c.state);
    write_file(path + kStateJournalSuffix, c.journal);
    DiagCapture diag;
    {
      ForwardState state(path);
      EXPECT_EQ(state.count(), c.count);
      EXPECT_EQ(diag.warnings().size(), c.warned || c.told ? 1u : 0u);
      if (c.told) {
        EXPECT_NE(diag.warnings()[0].find("its 3 entries were taken as sent"), std::string::npos)
            << diag.warnings()[0];
      }
      if (c.count == 4) {
        EXPECT_EQ(state.status(digest('z')), false);
      }
      // Nothing is appended after a damaged or torn line: the next entry rewrites the file.
      state.mark_forwarded(digest('n'), "n", 5);
    }
    EXPECT_FALSE(fs::exists(path + kStateJournalSuffix));
    size_t bad = 0;
    for (const auto& f : fs::directory_iterator(dir.path())) {
      if (f.path().extension() == ".bad") {
        ++bad;
        fs::remove(f.path());
      }
    }
    EXPECT_EQ(bad, c.warned ? 1u : 0u);
    EXPECT_EQ(ForwardState(path).count(), c.count + 1);
  }
}

// A journal that exists but cannot be read is no damage: nothing is kept aside, nothing written,
// and the store holds nothing, so that its user pauses instead of sending again.
TEST(StateJournal, AJournalThatCannotBeReadLeavesTheStateUnusedAndUntouched) {
  TempDir dir;
  const std::string path = dir.sub("s.json");
  const Crashed crashed = crash_after(dir.sub("live.json"), {'a'}, {'b'});
  write_file(path, crashed.state);
  fs::create_directories(path + kStateJournalSuffix);
  DiagCapture diag;
  {
    ForwardState state(path);
    EXPECT_FALSE(state.unreadable_reason().empty());
    EXPECT_EQ(state.count(), 0u);
    EXPECT_FALSE(state.mark_forwarded(digest('n'), "n", 5));
    EXPECT_FALSE(state.save());
  }
  EXPECT_EQ(read_file(path), crashed.state);
  EXPECT_TRUE(fs::is_directory(path + kStateJournalSuffix));
  fs::remove(path + kStateJournalSuffix);
  write_file(path + kStateJournalSuffix, crashed.journal);
  ForwardState state(path);
  EXPECT_TRUE(state.unreadable_reason().empty());
  EXPECT_EQ(state.count(), 2u);
}

}  // namespace
}  // namespace varnock
