#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/durable_append.h"
#include "platform_support.h"
#include "temp_dir.h"

namespace varnock::platform {
namespace {

namespace fs = std::filesystem;

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes whose order shows: a piece out of place changes the result.
std::string counting_bytes(size_t n) {
  std::string out;
  for (size_t i = 0; out.size() < n; ++i) out += std::to_string(i) + ",";
  out.resize(n);
  return out;
}

// Replaces through either call: whole, or in three pieces with an empty one between them.
std::optional<FileFailure> replace(
    bool piecewise, const std::string& path, const std::string& bytes,
    const std::function<std::error_code(const std::string&)>& before_rename = {}) {
  if (!piecewise) return replace_file_atomically(path, bytes, before_rename);
  return replace_file_atomically_from(
      path,
      [&](const ByteSink& sink) {
        const std::string_view all = bytes;
        sink(all.substr(0, all.size() / 3));
        sink({});
        sink(all.substr(all.size() / 3, all.size() / 3));
        sink(all.substr(2 * (all.size() / 3)));
      },
      before_rename);
}

TEST(ReplaceFile, TheNewContentReplacesTheOldWholeAndNothingElseStays) {
  struct Case {
    const char* name;
    std::optional<std::string> old;
    std::string target;  // relative to the temporary folder
    std::string bytes;
    bool stale_temporary = false;  // a crash left "<target>.tmp" behind
  };
  const Case cases[] = {
      {"longer over shorter", "old", "data.json", counting_bytes(300000)},
      {"shorter over longer", counting_bytes(300000), "data.json", "new"},
      {"empty over content", "old", "data.json", ""},
      {"no file yet", std::nullopt, "data.json", "first"},
      {"folders missing", std::nullopt, "a/b/data.json", "deep"},
      {"leftover temporary file", "old", "data.json", "new", true},
  };
  for (const bool piecewise : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (piecewise ? ", in pieces" : ", whole"));
      test::TempDir dir;
      const std::string target = dir.sub(c.target);
      if (c.old) test::write_file(target, *c.old);
      if (c.stale_temporary) test::write_file(target + ".tmp", "half a document");
      const auto failure = replace(piecewise, target, c.bytes);
      ASSERT_FALSE(failure) << failure->path << ": " << failure->error.message();
      EXPECT_EQ(test::read_file(target), c.bytes);
      EXPECT_EQ(names_in(fs::path(target).parent_path()), std::vector<std::string>{"data.json"});
    }
  }
}

TEST(ReplaceFile, AFailureLeavesTheOldFileAndRemovesTheTemporaryOne) {
  test::TempDir dir;
  const std::string target = dir.sub("data.json");
  for (const bool piecewise : {false, true}) {
    SCOPED_TRACE(piecewise ? "in pieces" : "whole");
    test::write_file(target, "old");
    // The check before the rename sees the complete temporary file and can stop the replace.
    std::string seen_target;
    std::string seen_temporary;
    const auto refused = std::make_error_code(std::errc::operation_canceled);
    const auto failure = replace(piecewise, target, "new", [&](const std::string& t) {
      seen_target = t;
      seen_temporary = test::read_file(t + ".tmp");
      return refused;
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->error, refused);
    EXPECT_EQ(failure->path, target);
    EXPECT_EQ(seen_target, target);
    EXPECT_EQ(seen_temporary, "new");
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"data.json"});
  }

  // A folder where the file should be is not replaced.
  const std::string folder = dir.sub("folder.json");
  fs::create_directories(fs::path(folder) / "inside");
  const auto over_folder = replace_file_atomically(folder, "new");
  ASSERT_TRUE(over_folder);
  EXPECT_TRUE(over_folder->error);
  EXPECT_TRUE(fs::is_directory(fs::path(folder) / "inside"));
  EXPECT_FALSE(fs::exists(folder + ".tmp"));

  // A file where a folder of the path should be: the failure names that folder.
  test::write_file(dir.sub("blocker"), "mine");
  const auto blocked = replace_file_atomically(dir.sub("blocker/data.json"), "new");
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blocked->error);
  EXPECT_EQ(fs::path(blocked->path), fs::path(dir.sub("blocker")));
  EXPECT_EQ(test::read_file(dir.sub("blocker")), "mine");
}

// Windows leaves this out (cmake/WindowsTestExclusions.cmake): its C++ library cannot make a
// link, and it has no permission bits.
TEST(ReplaceFile, FollowsALinkAndKeepsTheFilesPermissions) {
  test::TempDir dir;
  const std::string real = dir.sub("store/data.json");
  test::write_file(real, "old");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A chain: a relative link to a link in another folder, which names the file beside it.
  fs::create_symlink("data.json", dir.sub("store/current.json"));
  fs::create_symlink("store/current.json", dir.sub("settings.json"));
  std::string seen_target;
  const auto failure =
      replace_file_atomically(dir.sub("settings.json"), "new", [&](const std::string& t) {
        seen_target = t;
        return std::error_code();
      });
  ASSERT_FALSE(failure) << failure->path << ": " << failure->error.message();
  EXPECT_EQ(fs::path(seen_target).lexically_normal(), fs::path(real).lexically_normal());
  EXPECT_EQ(test::read_file(real), "new");
  EXPECT_TRUE(fs::is_symlink(dir.sub("settings.json")));
  EXPECT_TRUE(fs::is_symlink(dir.sub("store/current.json")));
  EXPECT_EQ(fs::status(real).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(names_in(dir.sub("store")), (std::vector<std::string>{"current.json", "data.json"}));
}

TEST(ReplaceFile, ReadersFindTheOldOrTheNewContentNeverAMix) {
  test::TempDir dir;
  const std::string target = dir.sub("data.json");
  const std::string a(200000, 'a');
  const std::string b(100000, 'b');
  ASSERT_FALSE(replace_file_atomically(target, a));
  std::atomic<bool> done{false};
  std::vector<std::string> mixed;
  int reads = 0;
  std::thread reader([&] {
    while (!done) {
      std::string got;
      const auto ec =
          read_file_chunks(target, 4096, [&](const char* p, size_t n) { got.append(p, n); });
      ++reads;
      if (ec || (got != a && got != b)) {
        mixed.push_back(ec ? ec.message()
                           : got.substr(0, 16) + "... of " + std::to_string(got.size()));
      }
    }
  });
  for (int i = 0; i < 30; ++i) {
    const auto failure = replace_file_atomically(target, i % 2 == 0 ? b : a);
    EXPECT_FALSE(failure) << failure->path << ": " << failure->error.message();
  }
  done = true;
  reader.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(mixed, std::vector<std::string>{});
}

TEST(AppendToFile, ConcurrentWritersKeepEveryWriteWhole) {
  test::TempDir dir;
  const std::string path = dir.sub("shared.log");
  constexpr int kWriters = 4;
  constexpr int kWrites = 150;
  // Long lines, so that a write split or overlapped with another shows.
  auto line = [](int writer, int n) {
    return std::string(1, static_cast<char>('a' + writer)) + std::to_string(n) + " " +
           std::string(3000, static_cast<char>('a' + writer)) + "\n";
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; n < kWrites; ++n) EXPECT_FALSE(append_to_file(path, line(w, n)));
    });
  }
  for (auto& t : writers) t.join();

  // Every line whole, each writer's in its own order.
  const std::string all = test::read_file(path);
  std::vector<int> next(kWriters, 0);
  size_t at = 0;
  while (at < all.size()) {
    const size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "the file ends inside a line";
    const std::string got = all.substr(at, end + 1 - at);
    const int w = got[0] - 'a';
    ASSERT_TRUE(w >= 0 && w < kWriters) << got.substr(0, 16);
    ASSERT_EQ(got, line(w, next[static_cast<size_t>(w)])) << "at byte " << at;
    ++next[static_cast<size_t>(w)];
    at = end + 1;
  }
  EXPECT_EQ(next, std::vector<int>(kWriters, kWrites));
}

TEST(AppendToFile, BothAppendsAddToTheEndAndCreateTheFileButNotItsFolder) {
  using Append = std::error_code (*)(const std::string&, std::string_view);
  const std::pair<const char*, Append> appends[] = {
      {"append_to_file", append_to_file}, {"append_to_file_durably", append_to_file_durably}};
  for (const auto& [name, append] : appends) {
    SCOPED_TRACE(name);
    test::TempDir dir;
    const std::string made = dir.sub("new.log");
    ASSERT_FALSE(append(made, "one\n"));
    ASSERT_FALSE(append(made, "two\n"));
    EXPECT_EQ(test::read_file(made), "one\ntwo\n");

    const std::string existing = dir.sub("existing.log");
    test::write_file(existing, "kept\n");
    ASSERT_FALSE(append(existing, ""));
    ASSERT_FALSE(append(existing, "added\n"));
    EXPECT_EQ(test::read_file(existing), "kept\nadded\n");

    EXPECT_TRUE(append(dir.sub("missing/x.log"), "lost\n"));
    EXPECT_FALSE(fs::exists(dir.sub("missing")));
  }
}

// A pipe would make the reader or the durable append wait for the other end for ever.
TEST(Pipes, ReadingAndDurableAppendingFailAtOnce) {
  test::TempDir dir;
  const std::string pipe = dir.sub("journal");
  if (!test::make_fifo(pipe)) GTEST_SKIP() << "no named pipes in this file system";
  EXPECT_EQ(read_file_chunks(pipe, 16, [](const char*, size_t) {}),
            std::make_error_code(std::errc::not_supported));
  // With no reader at the other end the system refuses the open itself (ENXIO here).
  EXPECT_TRUE(append_to_file_durably(pipe, "x"));
}

TEST(DurableMoves, RenameReplacesAcrossFoldersAndRemoveTakesAMissingFile) {
  test::TempDir dir;
  fs::create_directories(dir.sub("old"));
  fs::create_directories(dir.sub("new"));
  test::write_file(dir.sub("old/state.json"), "state");
  test::write_file(dir.sub("new/state.json"), "stale");
  ASSERT_FALSE(rename_durably(dir.sub("old/state.json"), dir.sub("new/state.json")));
  EXPECT_FALSE(fs::exists(dir.sub("old/state.json")));
  EXPECT_EQ(test::read_file(dir.sub("new/state.json")), "state");
  // A missing source is the system's error, and nothing changes.
  EXPECT_TRUE(rename_durably(dir.sub("old/state.json"), dir.sub("new/state.json")));
  EXPECT_EQ(test::read_file(dir.sub("new/state.json")), "state");

  ASSERT_FALSE(remove_durably(dir.sub("new/state.json")));
  EXPECT_FALSE(fs::exists(dir.sub("new/state.json")));
  EXPECT_FALSE(remove_durably(dir.sub("new/state.json")));
  EXPECT_TRUE(remove_durably(dir.sub("new")));  // a folder is not removed
  EXPECT_TRUE(fs::is_directory(dir.sub("new")));
}

TEST(CreateFolders, MakesParentsAcceptsAFolderAndRefusesAFileInTheWay) {
  test::TempDir dir;
  test::write_file(dir.sub("file"), "mine");
  fs::create_directories(dir.sub("there"));
  struct Case {
    const char* folder;
    bool made;
  };
  const Case cases[] = {
      {"a/b/c", true}, {"x/y/", true}, {"there", true}, {"file", false}, {"file/below", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto ec = create_folders(dir.sub(c.folder));
    EXPECT_EQ(!ec, c.made) << ec.message();
    EXPECT_EQ(fs::is_directory(dir.sub(c.folder)), c.made);
  }
  EXPECT_EQ(test::read_file(dir.sub("file")), "mine");
}

TEST(MoveFileWhen, ChoosesFromTheFilesEndAndMovesOnlyWhenItNamesATarget) {
  struct Case {
    const char* content;
    size_t tail_bytes;
    const char* last_bytes;
  };
  const Case cases[] = {
      {"abcdef", 3, "def"},
      {"abcdef", 100, "abcdef"},
      {"abcdef", 0, ""},
      {"", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content) + " " + std::to_string(c.tail_bytes));
    test::TempDir dir;
    const std::string path = dir.sub("varnock.log");
    test::write_file(path, c.content);
    std::optional<FileEnd> seen;
    const auto kept = move_file_when(path, c.tail_bytes, [&](const FileEnd& end) {
      seen = end;
      return std::optional<std::string>();
    });
    EXPECT_FALSE(kept.moved);
    EXPECT_FALSE(kept.error) << kept.error.message();
    EXPECT_TRUE(kept.target.empty());
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->last_bytes, c.last_bytes);
    EXPECT_EQ(seen->file, *file_fingerprint(path));
    EXPECT_TRUE(seen->file.regular);
    EXPECT_EQ(test::read_file(path), c.content);

    const std::string aside = dir.sub("varnock.log.1");
    const auto moved = move_file_when(
        path, c.tail_bytes, [&](const FileEnd&) { return std::optional<std::string>(aside); });
    EXPECT_TRUE(moved.moved) << moved.error.message();
    EXPECT_FALSE(moved.error);
    EXPECT_EQ(moved.target, aside);
    EXPECT_EQ(test::read_file(aside), c.content);
    EXPECT_FALSE(fs::exists(path));
  }

  // A folder is no file to move: it is not offered.
  test::TempDir dir;
  fs::create_directories(dir.sub("varnock.log"));
  bool offered = false;
  const auto folder = move_file_when(dir.sub("varnock.log"), 10, [&](const FileEnd&) {
    offered = true;
    return std::optional<std::string>(dir.sub("elsewhere"));
  });
  EXPECT_FALSE(offered);
  EXPECT_FALSE(folder.moved);
  EXPECT_TRUE(fs::is_directory(dir.sub("varnock.log")));
}

// Two writers find the same file due at once: the one that waited finds the path naming a new
// file and leaves it, so one day never moves twice (the second move would carry the new day's
// lines under the old day's name).
TEST(MoveFileWhen, AWriterThatWaitedLeavesTheNewFile) {
  test::TempDir dir;
  const std::string log = dir.sub("varnock.log");
  test::write_file(log, "old day\r\n");
  // Both writers move a file whose last line is of the old day, as the log does.
  auto due = [&](const FileEnd& end) -> std::optional<std::string> {
    if (end.last_bytes.rfind("old", 0) != 0) return std::nullopt;
    return log + ".old";
  };
  MoveOutcome second_outcome;
  std::thread second;
  const auto first = move_file_when(log, 64, [&](const FileEnd& end) {
    // The second writer opens the same file now and waits for this one.
    second = std::thread([&] { second_outcome = move_file_when(log, 64, due); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return due(end);
  });
  ASSERT_TRUE(first.moved) << first.error.message();
  // The first writer's own line starts the new file before the second gets its turn.
  ASSERT_FALSE(append_to_file(log, "new day\r\n"));
  second.join();
  EXPECT_FALSE(second_outcome.moved);
  EXPECT_FALSE(second_outcome.error) << second_outcome.error.message();
  EXPECT_EQ(test::read_file(log + ".old"), "old day\r\n");
  EXPECT_EQ(test::read_file(log), "new day\r\n");
}

TEST(MoveFileWhen, NeverReplacesAndAMissingFileIsNoFailure) {
  test::TempDir dir;
  const std::string log = dir.sub("varnock.log");
  auto to = [&](const FileEnd&) { return std::optional<std::string>(log + ".x"); };
  const auto missing = move_file_when(log, 64, to);
  EXPECT_FALSE(missing.moved);
  EXPECT_FALSE(missing.error);
  test::write_file(log, "today");
  test::write_file(log + ".x", "rotated before");
  const auto taken = move_file_when(log, 3, [&](const FileEnd& end) {
    EXPECT_EQ(end.last_bytes, "day");
    EXPECT_EQ(end.file.size, 5u);
    return to(end);
  });
  EXPECT_FALSE(taken.moved);
  EXPECT_TRUE(taken.error);
  EXPECT_EQ(taken.target, log + ".x");
  EXPECT_EQ(test::read_file(log + ".x"), "rotated before");
  EXPECT_EQ(test::read_file(log), "today");
}

}  // namespace
}  // namespace varnock::platform
