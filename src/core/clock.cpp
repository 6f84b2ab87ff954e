#include "core/clock.h"

namespace varnock {
namespace {
class WallClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& wall_clock() {
  static const WallClock clock;
  return clock;
}

bool interval_passed(const std::optional<SteadyPoint>& last, SteadyPoint now, double interval) {
  return !last || std::chrono::duration<double>(now - *last).count() >= interval;
}

double epoch_seconds(TimePoint t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace varnock
