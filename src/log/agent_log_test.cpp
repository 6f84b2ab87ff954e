#include "log/agent_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/times.h"
#include "env_guard.h"
#include "fake_clock.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// 2024-03-05 14:07:09 UTC.
const TimePoint kMoment = date::sys_days(date::year(2024) / 3 / 5) + std::chrono::hours(14) +
                          std::chrono::minutes(7) + seconds(9);

// What reading the whole file gives: decode everything, then split at LF, CR LF and lone CR.
std::vector<std::string> reference_lines(const std::string& bytes) {
  const std::string text = utf8_replace_invalid(bytes);
  std::vector<std::string> lines;
  std::string current;
  bool open_line = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(current);
      current.clear();
      open_line = false;
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += text[i];
      open_line = true;
    }
  }
  if (open_line) lines.push_back(current);
  return lines;
}

std::vector<std::string> last(const std::vector<std::string>& lines, size_t n) {
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

TEST(LogMessage, LineFormAndAppend) {
  test::TempDir dir;
  const std::string path = join_path(join_path(dir.sub("a"), "b"), "varnock.log");
  test::FakeClock clock(kMoment + microseconds(42));
  log_message(path, true, "first", clock);
  clock.set(kMoment);
  log_message(path, true, "second M\xc3\xbcller", clock);
  clock.set(kMoment + microseconds(999999));
  log_message(path, true, "", clock);
  EXPECT_EQ(test::read_file(path),
            "2024-03-05T14:07:09.000042+00:00 first\r\n"
            "2024-03-05T14:07:09+00:00 second M\xc3\xbcller\r\n"
            "2024-03-05T14:07:09.999999+00:00 \r\n");
}

TEST(LogMessage, DisabledOrUnwritableWritesNothingAndDoesNotFail) {
  test::TempDir dir;
  const std::string path = dir.sub("varnock.log");
  log_message(path, false, "off");
  EXPECT_FALSE(std::filesystem::exists(path));
  log_message("", true, "no path");
  // A folder where the file should be, and a file where a folder should be.
  std::filesystem::create_directory(dir.sub("taken"));
  log_message(dir.sub("taken"), true, "x");
  test::write_file(dir.sub("plain"), "");
  log_message(join_path(dir.sub("plain"), "varnock.log"), true, "x");
  EXPECT_TRUE(std::filesystem::is_directory(dir.sub("taken")));
  EXPECT_EQ(test::read_file(dir.sub("plain")), "");
}

// About 8 KB of one four-byte character per writer, within LOG_MESSAGE_CHARS.
std::string emojis(int writer) {
  std::string out;
  const char last = static_cast<char>(0x80 + writer);
  for (size_t i = 0; i < kLogMessageChars - 10; ++i) out += std::string("\xF0\x9F\x98") + last;
  return out;
}

TEST(LogMessage, ConcurrentWritersKeepLinesWhole) {
  test::TempDir dir;
  const std::string path = dir.sub("varnock.log");
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Long enough that a buffered writer would need more than one write per line (four-byte
      // characters, so that the line stays under the message ceiling).
      const std::string msg = "writer " + std::to_string(t) + " " + emojis(t);
      for (int i = 0; i < kLines; ++i) log_message(path, true, msg);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = reference_lines(test::read_file(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    const std::string msg = line.substr(space + 1);
    const int t = msg[7] - '0';
    ASSERT_EQ(msg, "writer " + std::to_string(t) + " " + emojis(t));
  }
}

TEST(UpdateLog, GoesToTheDefaultPathInLocalTime) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("LOCALAPPDATA", dir.sub("local"));
  env.set("TZ", "America/New_York");
  test::FakeClock clock(kMoment);
  update_log("Checking for updates", clock);
  const std::string path = updater_log_file();
  EXPECT_EQ(path, join_path(join_path(join_path(dir.sub("local"), "Varnock"), "agent_logs"),
                            "varnock.log"));
  EXPECT_EQ(test::read_file(path), "[2024-03-05 09:07:09] [updater] Checking for updates\r\n");
}

// Rotation is by local day; New York's midnight is 05:00 UTC, so agent lines (in UTC) of a late
// evening carry the next day's date.
class LogRotation : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TZ", "America/New_York"); }

  static TimePoint at(int y, unsigned m, unsigned d, int h, int mi = 0) {
    LocalDateTime t;
    t.time =
        date::local_days(date::year(y) / m / d) + std::chrono::hours(h) + std::chrono::minutes(mi);
    return local_to_utc(t, find_zone("America/New_York"));
  }

  // Every name in the log's folder.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  std::string sub(const std::string& name) const { return join_path(folder_, name); }

  test::EnvGuard env_;
  test::TempDir dir_;
  std::string folder_ = dir_.sub("logs");
  std::string log_ = join_path(folder_, "varnock.log");
  test::FakeClock clock_{at(2024, 3, 5, 8)};
};

TEST_F(LogRotation, FirstLineOfANewLocalDayMovesTheDayAside) {
  env_.set("LOCALAPPDATA", dir_.sub("local"));
  folder_ = folder_part(updater_log_file());
  log_ = updater_log_file();  // agent and updater lines in one file, as usual
  log_message(log_, true, "morning", clock_);
  clock_.set(at(2024, 3, 5, 23, 30));
  log_message(log_, true, "late", clock_);
  update_log("late updater line", clock_);  // the last line of the day, in local time
  EXPECT_EQ(names(), std::set<std::string>{"varnock.log"});

  clock_.set(at(2024, 3, 6, 0, 10));
  log_message(log_, true, "after midnight", clock_);
  clock_.set(at(2024, 3, 6, 12));
  update_log("noon", clock_);
  EXPECT_EQ(test::read_file(sub("varnock.log.2024-03-05")),
            "2024-03-05T13:00:00+00:00 morning\r\n"
            "2024-03-06T04:30:00+00:00 late\r\n"
            "[2024-03-05 23:30:00] [updater] late updater line\r\n");
  EXPECT_EQ(test::read_file(log_),
            "2024-03-06T05:10:00+00:00 after midnight\r\n"
            "[2024-03-06 12:00:00] [updater] noon\r\n");

  // A clock set back moves nothing; days without lines leave no files, and the next line moves
  // the file aside.
  clock_.set(at(2024, 3, 4, 12));
  log_message(log_, true, "clock set back", clock_);
  clock_.set(at(2024, 3, 9, 9));
  log_message(log_, true, "days later", clock_);
  // The day of the file is that of its last line.
  EXPECT_EQ(names(), (std::set<std::string>{"varnock.log", "varnock.log.2024-03-05",
                                            "varnock.log.2024-03-04"}));
  EXPECT_EQ(reference_lines(test::read_file(sub("varnock.log.2024-03-04"))).size(), 3u);
  EXPECT_EQ(test::read_file(log_), "2024-03-09T14:00:00+00:00 days later\r\n");
}

TEST_F(LogRotation, ALastLineWithoutOurTimeGoesByTheFileModificationDay) {
  const std::string last_lines[] = {
      "a note typed by hand",
      "9999-12-31T23:59:59+00:00 a clock far ahead",  // beyond what an instant holds
      "2024-03-06T10:00:00Z not quite our form",
      "[2024-13-01 10:00:00] [updater] no such month",
      std::string(5000, 'x'),  // longer than the look at the end
  };
  int round = 0;
  for (const auto& last : last_lines) {
    SCOPED_TRACE(last.substr(0, 60));
    log_ = sub("round" + std::to_string(++round) + ".log");
    test::write_file(log_, "2024-03-05T13:00:00+00:00 earlier\r\n" + last + "\r\n");
    test::set_mtime(log_, at(2024, 3, 4, 23, 59));
    log_message(log_, true, "next", clock_);
    EXPECT_EQ(test::read_file(log_ + ".2024-03-04"),
              "2024-03-05T13:00:00+00:00 earlier\r\n" + last + "\r\n");
    EXPECT_EQ(test::read_file(log_), "2024-03-05T13:00:00+00:00 next\r\n");
  }
}

TEST_F(LogRotation, RetentionDeletesOnlyExpiredRotatedLogsAtStartAndAfterEachRotation) {
  clock_.set(at(2024, 3, 31, 10));
  for (int d = 20; d <= 29; ++d) {
    test::write_file(sub("varnock.log.2024-02-" + std::to_string(d)), "old");
  }
  for (int d = 1; d <= 30; ++d) {
    test::write_file(
        sub("varnock.log.2024-03-" + std::string(d < 10 ? "0" : "") + std::to_string(d)), "kept");
  }
  // Names that only look like rotated logs, and a folder of the exact form.
  const std::vector<std::string> lookalikes = {
      "varnock.log.2024-02-01.bak", "varnock.log.2024-02-30", "varnock.log.2024-2-01",
      "varnock.log.20240201",       "other.log.2024-02-01",   "Varnock.log.2024-02-01",
      "varnock.log.2024-02-01x",    "varnock.log2024-02-01"};
  for (const auto& name : lookalikes) test::write_file(sub(name), "not ours");
  std::filesystem::create_directories(sub("varnock.log.2024-02-02"));
  test::write_file(sub("varnock.log.2024-02-02/inside"), "");

  keep_rotated_logs(log_, 30, clock_);
  std::set<std::string> expected(lookalikes.begin(), lookalikes.end());
  expected.insert("varnock.log.2024-02-02");
  for (int d = 1; d <= 30; ++d) {
    expected.insert("varnock.log.2024-03-" + std::string(d < 10 ? "0" : "") + std::to_string(d));
  }
  EXPECT_EQ(names(), expected);  // 30 days kept: 31 with today's log

  log_message(log_, true, "last of March", clock_);
  clock_.set(at(2024, 4, 1, 0, 5));
  log_message(log_, true, "first of April", clock_);
  expected.erase("varnock.log.2024-03-01");
  expected.insert("varnock.log.2024-03-31");
  expected.insert("varnock.log");
  EXPECT_EQ(names(), expected);
}

// A wall clock set days or years ahead deletes no more than it can justify: the newest rotated
// logs, as many as the retention's days, stay whatever their dates.
TEST_F(LogRotation, AWallClockAheadNeverDeletesTheNewestRotatedLogs) {
  for (int d = 1; d <= 5; ++d)
    test::write_file(sub("varnock.log.2024-03-0" + std::to_string(d)), "x");
  const std::set<std::string> newest_three = {"varnock.log.2024-03-03", "varnock.log.2024-03-04",
                                              "varnock.log.2024-03-05"};
  for (const TimePoint ahead : {at(2024, 3, 8, 10), at(2031, 1, 1, 10)}) {
    clock_.set(ahead);
    keep_rotated_logs(log_, 3, clock_);
    EXPECT_EQ(names(), newest_three);
  }
}

TEST_F(LogRotation, TailReadsAcrossTheCutIntoTheNewestRotatedLog) {
  test::write_file(sub("varnock.log.2024-02-01"), "older day\r\n");
  for (int i = 0; i < 30; ++i) log_message(log_, true, "day one " + std::to_string(i), clock_);
  clock_.set(at(2024, 3, 6, 8));
  for (int i = 0; i < 3; ++i) log_message(log_, true, "day two " + std::to_string(i), clock_);

  const auto rotated = reference_lines(test::read_file(sub("varnock.log.2024-03-05")));
  auto expected = last(rotated, 22);
  const auto current = reference_lines(test::read_file(log_));
  expected.insert(expected.end(), current.begin(), current.end());
  ASSERT_EQ(expected.size(), 25u);
  EXPECT_EQ(expected.front().substr(26), "day one 8");
  EXPECT_EQ(read_log_tail(log_, 25), expected);
  EXPECT_EQ(read_log_tail(log_, 3), current);
}

TEST_F(LogRotation, ALogThatCannotBeMovedIsAppendedToAndSaysSoOnce) {
  log_message(log_, true, "a", clock_);
  // Something of another kind holds the names the days would move to.
  for (const char* day : {"2024-03-05", "2024-03-06"}) {
    std::filesystem::create_directories(sub("varnock.log." + std::string(day)));
    test::write_file(sub("varnock.log." + std::string(day) + "/keep"), "mine");
  }
  clock_.set(at(2024, 3, 6, 8));
  log_message(log_, true, "b", clock_);
  log_message(log_, true, "c", clock_);
  clock_.set(at(2024, 3, 7, 8));
  log_message(log_, true, "d", clock_);  // fails again, and says nothing more
  auto lines = reference_lines(test::read_file(log_));
  ASSERT_EQ(lines.size(), 5u) << test::read_file(log_);
  EXPECT_EQ(lines[0], "2024-03-05T13:00:00+00:00 a");
  EXPECT_EQ(lines[1].rfind("2024-03-06T13:00:00+00:00 [log] cannot rotate the log to " +
                               sub("varnock.log.2024-03-05") + ": ",
                           0),
            0u)
      << lines[1];
  EXPECT_NE(lines[1].find("; lines go on being appended to " + log_), std::string::npos);
  EXPECT_EQ(lines[2], "2024-03-06T13:00:00+00:00 b");
  EXPECT_EQ(lines[3], "2024-03-06T13:00:00+00:00 c");
  EXPECT_EQ(lines[4], "2024-03-07T13:00:00+00:00 d");
  EXPECT_EQ(test::read_file(sub("varnock.log.2024-03-05/keep")), "mine");

  // Once the way is clear the next day's first line moves it all, under the day of its end.
  std::filesystem::remove_all(sub("varnock.log.2024-03-06"));
  std::filesystem::remove_all(sub("varnock.log.2024-03-05"));
  clock_.set(at(2024, 3, 8, 8));
  log_message(log_, true, "e", clock_);
  EXPECT_EQ(reference_lines(test::read_file(sub("varnock.log.2024-03-07"))), lines);
  EXPECT_EQ(test::read_file(log_), "2024-03-08T13:00:00+00:00 e\r\n");
}

TEST(ReadLogTail, UnreadableGivesNone) {
  test::TempDir dir;
  EXPECT_EQ(read_log_tail(""), std::nullopt);
  EXPECT_EQ(read_log_tail(dir.sub("missing.log")), std::nullopt);
  EXPECT_EQ(read_log_tail(dir.str()), std::nullopt);
  test::write_file(dir.sub("empty.log"), "");
  EXPECT_EQ(read_log_tail(dir.sub("empty.log")), std::vector<std::string>{});
}

TEST(ReadLogTail, ShortLogGivesEveryLine) {
  test::TempDir dir;
  std::string content;
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    expected.push_back("line " + std::to_string(i));
    content += expected.back() + "\r\n";
  }
  test::write_file(dir.sub("a.log"), content + "no end");
  expected.push_back("no end");
  EXPECT_EQ(read_log_tail(dir.sub("a.log")), expected);
  EXPECT_EQ(read_log_tail(dir.sub("a.log"), 2), (std::vector<std::string>{"line 9", "no end"}));
}

TEST(ReadLogTail, InvalidUtf8BecomesReplacementCharacter) {
  test::TempDir dir;
  test::write_file(dir.sub("a.log"), "ok\r\nbad \xff\xfe end\r\ncut \xe2\x82");
  EXPECT_EQ(
      read_log_tail(dir.sub("a.log")),
      (std::vector<std::string>{"ok", "bad \xef\xbf\xbd\xef\xbf\xbd end", "cut \xef\xbf\xbd"}));
}

// Tricky line ends and byte sequences, read with every small block size so that each line end
// and each multi-byte sequence falls on a block boundary somewhere.
TEST(ReadLogTail, SameAsReadingTheWholeFile) {
  const std::vector<std::string> cases = {
      "a",
      "\n",
      "\r",
      "\r\n",
      "\n\r",
      "\r\r\n\n",
      "a\r\nb\r\nc\r\n",
      "a\nb\rc\r\nd",
      "\r\n\r\n\r\n",
      "x\r",
      "x\r\r",
      "\n\nx",
      "caf\xc3\xa9\r\n\xe2\x82\xac\r\n\xf0\x9f\x98\x80",
      "bad\xc3\r\n\xc3\r\xa9\n\xe2\x82\r\n\xed\xa0\x80",
      "\xff\xfe\r\n\xc0\xaf\n\xf8\x88\x80\x80\x80",
      "first\r\n" + std::string(300, 'z') + "\r\nlast",
  };
  test::TempDir dir;
  const std::string path = dir.sub("t.log");
  for (const auto& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    test::write_file(path, bytes);
    const auto all = reference_lines(bytes);
    for (size_t block : {1, 2, 3, 4, 5, 7, 16, 65536}) {
      for (size_t n : {0, 1, 2, 3, 25}) {
        SCOPED_TRACE("block " + std::to_string(block) + " n " + std::to_string(n));
        EXPECT_EQ(read_log_tail_blocks(path, n, block), last(all, n));
      }
    }
  }
}

TEST(ReadLogTail, RandomBytesSameAsReadingTheWholeFile) {
  const std::string alphabet[] = {"a",    "b",        "\r",   "\n",   "\r\n",         "\xc3",
                                  "\xa9", "\xe2\x82", "\xac", "\xff", "\xf0\x9f\x98", "\x80"};
  std::mt19937 rng(20240305);
  test::TempDir dir;
  const std::string path = dir.sub("r.log");
  for (int round = 0; round < 300; ++round) {
    std::string bytes;
    const int parts = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < parts; ++i) {
      bytes += alphabet[std::uniform_int_distribution<size_t>(0, std::size(alphabet) - 1)(rng)];
    }
    test::write_file(path, bytes);
    const auto all = reference_lines(bytes);
    const size_t block = std::uniform_int_distribution<size_t>(1, 9)(rng);
    const size_t n = std::uniform_int_distribution<size_t>(1, 8)(rng);
    ASSERT_EQ(read_log_tail_blocks(path, n, block), last(all, n))
        << ::testing::PrintToString(bytes) << " block " << block << " n " << n;
  }
}

// The log's writability as the agent and the check ask it: the agent's question makes what a
// log write would make; the check's leaves nothing behind; a file in the way is the reason.
TEST(LogWriteProblem, MakesWhatALogWriteWouldOrNothingAndNamesTheReason) {
  test::TempDir dir;
  const std::string log = join_path(dir.sub("a"), "b/c/varnock.log");
  EXPECT_EQ(log_write_problem(log, /*leave_nothing=*/true), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(join_path(dir.str(), "a/b")));
  EXPECT_EQ(log_write_problem(log), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_EQ(log_write_problem(log, true), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(log));  // it was there before: it stays

  test::write_file(join_path(dir.str(), "file"), "x");
  const auto problem = log_write_problem(join_path(dir.str(), "file/logs/varnock.log"));
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(
      problem->rfind("the folder " + join_path(dir.str(), "file/logs") + " cannot be created: ", 0),
      0u)
      << *problem;
  EXPECT_EQ(log_write_problem(""), "no log file is set");
}

}  // namespace
}  // namespace varnock
