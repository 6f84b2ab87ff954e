/*
 * Tests the agent log writers and the tail reader. The writer tests use a fake clock and a
 * temporary folder and compare the exact bytes written. The tail tests compare
 * read_log_tail_blocks with reference_lines, which decodes and splits the whole file, over
 * hand-picked and random inputs and many block sizes, so that line ends and multi-byte sequences
 * land on block boundaries.
 */
#include "agent/agent_log.h"

#include <gtest/gtest.h>

#include <random>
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
  // Decoding the whole text before splitting is the result the tail reader must match, since the
  // reader decodes each line on its own.
  const std::string text = utf8_replace_invalid(bytes);
  std::vector<std::string> lines;
  std::string current;
  // open_line says whether text has come since the last line end, so a final line end adds no
  // empty last line, while "\n\nx" still gives two empty lines and then "x".
  bool open_line = false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(current);
      current.clear();
      open_line = false;
      // A CR followed by LF is a single line end, and a lone CR or a lone LF is one too.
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
  // Keeps the final min(n, size) lines: n = 0 gives an empty vector, and an n beyond the count
  // gives every line.
  return {lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end()};
}

TEST(LogMessage, LineFormAndAppend) {
  test::TempDir dir;
  // Neither a nor b exists yet, so the first write must create both folders.
  const std::string path = join_path(join_path(dir.sub("a"), "b"), "varnock.log");
  // The clock starts 42 µs past a whole second to show the six-digit fraction; the next line, at
  // the whole second, shows that a zero fraction is left out.
  test::FakeClock clock(kMoment + microseconds(42));
  log_message(path, true, "first", clock);
  clock.set(kMoment);
  log_message(path, true, "second M\xc3\xbcller", clock);
  clock.set(kMoment + microseconds(999999));
  // An empty message still gives a full line: timestamp, space and CR LF.
  log_message(path, true, "", clock);
  EXPECT_EQ(test::read_file(path),
            "2024-03-05T14:07:09.000042+00:00 first\r\n"
            "2024-03-05T14:07:09+00:00 second M\xc3\xbcller\r\n"
            "2024-03-05T14:07:09.999999+00:00 \r\n");
}

TEST(LogMessage, DisabledOrUnwritableWritesNothingAndDoesNotFail) {
  test::TempDir dir;
  const std::string path = dir.sub("varnock.log");
  // With logging off the file is not even created.
  log_message(path, false, "off");
  EXPECT_FALSE(std::filesystem::exists(path));
  log_message("", true, "no path");
  // A folder where the file should be, and a file where a folder should be.
  std::filesystem::create_directory(dir.sub("taken"));
  // Writing to a path that is a folder fails inside log_message and is swallowed; the folder stays
  // a folder.
  log_message(dir.sub("taken"), true, "x");
  test::write_file(dir.sub("plain"), "");
  // The log's parent is a plain file, so creating the folder fails; the call still returns and the
  // file stays empty.
  log_message(join_path(dir.sub("plain"), "varnock.log"), true, "x");
  EXPECT_TRUE(std::filesystem::is_directory(dir.sub("taken")));
  EXPECT_EQ(test::read_file(dir.sub("plain")), "");
}

TEST(LogMessage, ConcurrentWritersKeepLinesWhole) {
  test::TempDir dir;
  const std::string path = dir.sub("varnock.log");
  // Four threads write 200 lines each of more than 20000 bytes, and every line must come out whole
  // and unmixed.
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Long enough that a buffered writer would need more than one write per line.
      const std::string msg = "writer " + std::to_string(t) + " " + std::string(20000, 'a' + t);
      for (int i = 0; i < kLines; ++i) log_message(path, true, msg);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = reference_lines(test::read_file(path));
  // A torn or interleaved line would change this count or fail the per-line check below.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    const auto space = line.find(' ');
    ASSERT_NE(space, std::string::npos);
    const std::string msg = line.substr(space + 1);
    // msg[7] is the thread digit right after "writer ", which tells which message the whole line
    // must equal.
    const int t = msg[7] - '0';
    ASSERT_EQ(msg, "writer " + std::to_string(t) + " " + std::string(20000, 'a' + t));
  }
}

TEST(UpdateLog, GoesToTheDefaultPathInLocalTime) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("LOCALAPPDATA", dir.sub("local"));
  // At that moment New York is five hours behind UTC, so the line must show 09:07:09 for the
  // clock's 14:07:09.
  env.set("TZ", "America/New_York");
  test::FakeClock clock(kMoment);
  _update_log("Checking for updates", clock);
  // updater_log_file builds its path from LOCALAPPDATA, here the temporary folder, whatever any
  // settings say.
  const std::string path = updater_log_file();
  EXPECT_EQ(path, join_path(join_path(join_path(dir.sub("local"), "Varnock"), "agent_logs"),
                            "varnock.log"));
  EXPECT_EQ(test::read_file(path), "[2024-03-05 09:07:09] [updater] Checking for updates\r\n");
}

TEST(ReadLogTail, UnreadableGivesNone) {
  test::TempDir dir;
  // An empty path, a missing file and a folder all give nullopt, while an empty file gives an
  // empty list.
  EXPECT_EQ(_read_log_tail(""), std::nullopt);
  EXPECT_EQ(_read_log_tail(dir.sub("missing.log")), std::nullopt);
  EXPECT_EQ(_read_log_tail(dir.str()), std::nullopt);
  test::write_file(dir.sub("empty.log"), "");
  EXPECT_EQ(_read_log_tail(dir.sub("empty.log")), std::vector<std::string>{});
}

TEST(ReadLogTail, ShortLogGivesEveryLine) {
  test::TempDir dir;
  std::string content;
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) {
    expected.push_back("line " + std::to_string(i));
    content += expected.back() + "\r\n";
  }
  // Ten CR LF lines plus a last line with no line end make 11 lines, all under the default n of
  // 25.
  test::write_file(dir.sub("a.log"), content + "no end");
  expected.push_back("no end");
  EXPECT_EQ(_read_log_tail(dir.sub("a.log")), expected);
  // With n = 2 only the last terminated line and the unterminated one are kept.
  EXPECT_EQ(_read_log_tail(dir.sub("a.log"), 2), (std::vector<std::string>{"line 9", "no end"}));
}

TEST(ReadLogTail, InvalidUtf8BecomesReplacementCharacter) {
  test::TempDir dir;
  // Each invalid stretch, including a sequence cut off at the end of the file, must come back as
  // the replacement character, as the expected vector spells out.
  test::write_file(dir.sub("a.log"), "ok\r\nbad \xff\xfe end\r\ncut \xe2\x82");
  EXPECT_EQ(
      _read_log_tail(dir.sub("a.log")),
      (std::vector<std::string>{"ok", "bad \xef\xbf\xbd\xef\xbf\xbd end", "cut \xef\xbf\xbd"}));
}

// Tricky line ends and byte sequences, read with every small block size so that each line end
// and each multi-byte sequence falls on a block boundary somewhere.
TEST(ReadLogTail, SameAsReadingTheWholeFile) {
  // The cases mix LF, CR LF, lone CR and LF CR, empty lines, files that end with and without a
  // line end, multi-byte sequences next to line ends, and one line longer than most block sizes.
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
    // Block sizes from 1 to 7 put the boundaries at many offsets, and 65536 reads each case in one
    // block.
    for (size_t block : {1, 2, 3, 4, 5, 7, 16, 65536}) {
      // n = 0 must give an empty list, and 25 is more than the line count of any case.
      for (size_t n : {0, 1, 2, 3, 25}) {
        SCOPED_TRACE("block " + std::to_string(block) + " n " + std::to_string(n));
        EXPECT_EQ(read_log_tail_blocks(path, n, block), last(all, n));
      }
    }
  }
}

TEST(ReadLogTail, RandomBytesSameAsReadingTheWholeFile) {
  // Lone CR and LF pieces let random CR LF pairs form, and the pieces of several bytes can end up
  // split by a block boundary.
  const std::string alphabet[] = {"a",    "b",        "\r",   "\n",   "\r\n",         "\xc3",
                                  "\xa9", "\xe2\x82", "\xac", "\xff", "\xf0\x9f\x98", "\x80"};
  // The fixed seed makes every round reproducible; a failure prints the bytes, the block size and
  // n.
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
    // Small blocks and a small n exercise the early stop of the backward reading.
    const size_t block = std::uniform_int_distribution<size_t>(1, 9)(rng);
    const size_t n = std::uniform_int_distribution<size_t>(1, 8)(rng);
    ASSERT_EQ(read_log_tail_blocks(path, n, block), last(all, n))
        << ::testing::PrintToString(bytes) << " block " << block << " n " << n;
  }
}

}  // namespace
}  // namespace varnock
