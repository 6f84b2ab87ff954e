// The embedded zone data read by TimeZone against the system's zone database read by the date
// library: the same offsets at every change from 1900 to 2100 and the same readings of wall-clock
// times around each change.
#include <date/tz.h>
#include <gtest/gtest.h>

#include "core/time_zone.h"
#include "core/times.h"
#include "core/zone_data.h"

namespace varnock {
namespace {

using namespace std::chrono;

TEST(TimeZoneAgainstSystemDatabase, SameOffsetsAndLocalReadingsForEveryZone) {
  const auto from = date::sys_seconds(date::sys_days(date::year(1900) / 1 / 1));
  const auto until = date::sys_seconds(date::sys_days(date::year(2100) / 1 / 1));
  size_t compared = 0;
  for (const auto name_view : embedded_zone_names()) {
    const std::string name(name_view);
    const date::time_zone* system = nullptr;
    try {
      system = date::locate_zone(name);
    } catch (const std::exception&) {
      continue;  // a name the system's database does not list
    }
    const TimeZone* ours = find_zone(name);
    ASSERT_NE(ours, nullptr) << name;
    for (auto t = from; t < until;) {
      const auto info = system->get_info(t);
      for (const auto at : {t, t + seconds(1), info.end - seconds(1)}) {
        if (at >= until) continue;
        ASSERT_EQ(ours->get_info(at).offset, system->get_info(at).offset)
            << name << " at " << date::format("%F %T", at);
      }
      // Wall-clock times around the change that ends this period.
      for (const auto delta : {-7200, -1800, 0, 1800, 5400}) {
        const auto wall =
            date::local_seconds((info.end + info.offset).time_since_epoch()) + seconds(delta);
        if (info.end >= until) break;
        const auto a = ours->get_info(wall);
        const auto b = system->get_info(wall);
        ASSERT_EQ(a.result, b.result) << name << " at " << date::format("%F %T", wall);
        ASSERT_EQ(a.first.offset, b.first.offset) << name << " " << date::format("%F %T", wall);
        if (a.result != date::local_info::unique) {
          ASSERT_EQ(a.second.offset, b.second.offset) << name << " " << date::format("%F %T", wall);
        }
      }
      ++compared;
      if (info.end <= t) break;
      t = info.end;
    }
  }
  EXPECT_GT(compared, 10000u);
}

}  // namespace
}  // namespace varnock
