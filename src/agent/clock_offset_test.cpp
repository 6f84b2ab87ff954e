// The clock's offset from a server's "Date": how it is read, said, and told to the log once per
// change.
#include "agent/clock_offset.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/times.h"
#include "fake_clock.h"

namespace varnock {
namespace {

using namespace std::chrono_literals;

// Parsing is checked by formatting the parsed time back in UTC. The rejected texts are empty text,
// a plain word, the weekday-name form with a two-digit year, a date without "GMT", and day 32.
TEST(ClockOffset, HttpDatesAndTheirWording) {
  const auto date = parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT");
  ASSERT_TRUE(date.has_value());
  EXPECT_EQ(format_utc_seconds(*date), "1994-11-06T08:49:37Z");
  for (const char* bad : {"", "yesterday", "Sunday, 06-Nov-94 08:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37", "Sun, 32 Nov 1994 08:49:37 GMT"}) {
    EXPECT_EQ(parse_http_date(bad), std::nullopt) << bad;
  }
  struct Case {
    int64_t seconds;
    const char* text;
  };
  // The wording keeps the two largest units and drops the rest. 2·86400+59 = 172859 s reads "2 d 0
  // h", so the 59 s go. −11220 s reads "3 h 7 min behind". 425 s reads "7 min 5 s". Zero still
  // counts as "ahead".
  for (const Case& c : {Case{2 * 86400 + 59, "the clock is 2 d 0 h ahead of the backend"},
                        Case{-(3 * 3600 + 7 * 60), "the clock is 3 h 7 min behind the backend"},
                        Case{425, "the clock is 7 min 5 s ahead of the backend"},
                        Case{0, "the clock is 0 min 0 s ahead of the backend"}}) {
    EXPECT_EQ(describe_clock_offset(c.seconds, "backend"), c.text);
  }
}

TEST(ClockOffset, AWarningAboveFiveMinutesIsLoggedOncePerChange) {
  StatusRecord state;
  test::FakeClock clock;
  std::vector<std::string> lines;
  ClockOffsetWatch watch(
      state, [&](const std::string& l) { lines.push_back(l); }, clock);
  // Builds a "Date" header that many seconds behind the fake clock's now. It is floored to whole
  // seconds because an HTTP date carries none smaller.
  const auto date_at = [&](std::chrono::seconds behind) {
    return std::optional<std::string>(
        date::format("%a, %d %b %Y %H:%M:%S GMT",
                     std::chrono::floor<std::chrono::seconds>(clock.now() - behind)));
  };
  // 300 s is exactly kClockOffsetWarningSeconds and gives no warning, so only an offset strictly
  // above the limit warns.
  watch.answered(date_at(300s), "backend");
  EXPECT_EQ(clock_offset_warning(state), std::nullopt);
  watch.answered(std::nullopt, "backend");  // no header: nothing learned
  // The same 48 h offset answered twice must add only one log line.
  watch.answered(date_at(48h), "backend");
  watch.answered(date_at(48h), "backend");
  watch.answered(date_at(48h), "QMR server");  // the backend's clock is the one that counts
  // After the QMR server answered with the same offset, the warning still names the backend.
  EXPECT_EQ(clock_offset_warning(state), "the clock is 2 d 0 h ahead of the backend");
  // An offset of zero ends the condition, which clears the warning and writes exactly one more
  // line.
  watch.answered(date_at(0s), "backend");
  EXPECT_EQ(clock_offset_warning(state), std::nullopt);
  // Exactly two lines: the begin line with its "[clock]" tag and the watch's own tail, then the
  // end line.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[clock] the clock is 2 d 0 h ahead of the backend: times sent to the "
                       "servers are off by as much",
                       "[clock] the clock agrees with the backend again (within 5 min)"}));
}

}  // namespace
}  // namespace varnock
