/*
 * Tests StopSignal waits across threads and with out-of-range time-outs. Also checks that
 * StatusRecord hands out copies and counts a written null as present.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/status_record.h"
#include "core/stop_signal.h"

namespace varnock {
namespace {

TEST(StopSignal, WaitEndsWhenSetFromAnotherThread) {
  StopSignal stop;
  EXPECT_FALSE(stop.wait_for(std::chrono::milliseconds(10)));
  // The setter sleeps first so the main wait is already blocked before set(); the one-hour wait
  // must then end well within ten seconds.
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.set();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stop.wait_for(std::chrono::hours(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  setter.join();
  EXPECT_TRUE(stop.is_set());
}

TEST(StopSignal, HugeAndNegativeTimeoutsAreBounded) {
  StopSignal stop;
  // A negative time-out is clamped to zero and returns false at once; a huge one is bounded
  // instead of overflowing.
  EXPECT_FALSE(stop.wait_for(std::chrono::duration<double>(-5)));
  stop.set();
  EXPECT_TRUE(stop.wait_for(std::chrono::duration<double>(1e300)));
}

TEST(StatusRecord, KeysAbsentUntilWrittenAndReplacedWhole) {
  StatusRecord record;
  EXPECT_FALSE(record.get("status").has_value());
  record.set("units", nlohmann::ordered_json::array({1, 2}));
  auto units = *record.get("units");
  units.push_back(3);  // a reader's copy never changes the record
  EXPECT_EQ(record.get("units")->size(), 2u);
  // Writing null makes the key present, unlike a key that was never written.
  record.set("last_scan", nullptr);
  EXPECT_TRUE(record.has("last_scan"));
  EXPECT_TRUE(record.get("last_scan")->is_null());
}

}  // namespace
}  // namespace varnock
