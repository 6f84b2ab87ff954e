/*
 * Runs FailureNotes with TZ set to UTC and a fake clock at 10:02 on 2024-06-01, collecting its
 * lines. It then compares them with the exact lines expected for starts, reason changes, repeats
 * and recoveries.
 */
#include "agent/failure_notes.h"

#include <gtest/gtest.h>

#include <vector>

#include "env_guard.h"
#include "fake_clock.h"

namespace varnock {
namespace {

TEST(FailureNotes, OneLineWhenAFailureStartsChangesItsReasonAndEnds) {
  test::EnvGuard env;
  // UTC makes local time equal the fake clock's time, so the start reads "10:02".
  env.set("TZ", "UTC");
  test::FakeClock clock(std::chrono::sys_days(std::chrono::year(2024) / 6 / 1) +
                        std::chrono::hours(10) + std::chrono::minutes(2));
  std::vector<std::string> lines;
  FailureNotes notes([&](const std::string& line) { lines.push_back(line); }, clock);

  notes.worked("[api] heartbeat");  // working from the start: nothing to say
  notes.failed("[api] heartbeat", "Failed to connect to h port 80 after 3 ms: refused");
  clock.advance(std::chrono::minutes(5));
  // Differs only in "after 1002 ms", so it is the same reason and writes nothing.
  notes.failed("[api] heartbeat", "Failed to connect to h port 80 after 1002 ms: refused");
  // Tracked apart from the api heartbeat; it starts at 10:02 + 5 min = 10:07.
  notes.failed("[mirror] heartbeat", "HTTP 500 Internal Server Error");
  // A new reason writes a line that keeps the first start, 10:02. The identical repeat next writes
  // nothing.
  notes.failed("[api] heartbeat", "HTTP 404 Not Found");
  notes.failed("[api] heartbeat", "HTTP 404 Not Found");
  notes.worked("[api] heartbeat");
  // Already working, so the second call is silent.
  notes.worked("[api] heartbeat");
  clock.advance(std::chrono::minutes(1));
  // After recovering, a new failure takes a fresh start time: 10:07 + 1 min = 10:08.
  notes.failed("[api] heartbeat", "HTTP 404 Not Found");

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[api] heartbeat failing since 10:02: Failed to connect to h port 80 after "
                       "3 ms: refused",
                       "[mirror] heartbeat failing since 10:07: HTTP 500 Internal Server Error",
                       "[api] heartbeat failing since 10:02: HTTP 404 Not Found",
                       "[api] heartbeat working again",
                       "[api] heartbeat failing since 10:08: HTTP 404 Not Found",
                   }));
}

TEST(FailureNotes, ReasonsDifferingOnlyInElapsedTimeAreTheSame) {
  EXPECT_TRUE(same_failure_reason("Connection timed out after 5001 milliseconds",
                                  "Connection timed out after 5002 milliseconds"));
  EXPECT_FALSE(same_failure_reason("HTTP 404 Not Found", "HTTP 500 Internal Server Error"));
  // Numbers other than elapsed times still make the reasons differ.
  EXPECT_FALSE(same_failure_reason("port 8000 after 2 ms", "port 8001 after 2 ms"));
}

}  // namespace
}  // namespace varnock
