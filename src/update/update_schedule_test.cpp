#include "update/update_schedule.h"

#include <gtest/gtest.h>

#include "update/update_test_support.h"

namespace varnock {
namespace {

// The schedule with its check and install replaced by recorders.
struct Recorded {
  std::vector<CheckTrigger> checks;
  std::vector<std::string> applied;
  std::vector<std::string> events;  // show_updating / end_program, in order
  UpdateCheckResult found;
  bool apply_result = false;

  UpdateScheduleHooks hooks() {
    return {[this] { events.push_back("show_updating"); },
            [this] { events.push_back("end_program"); },
            [this](CheckTrigger t) {
              checks.push_back(t);
              return found;
            },
            [this](const std::string& url) {
              applied.push_back(url);
              return apply_result;
            }};
  }
};

UpdaterContext context() {
  UpdaterContext c = default_updater_context();
  c.version = "0.4.1";
  return c;
}

TEST(UpdateSchedule, ChecksOnTheFourthCycleAndThenEveryThirtieth) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  UpdateSchedule schedule(state, r.hooks(), context());
  EXPECT_EQ(home.lines(), std::vector<std::string>{
                              "Updater thread started (version=0.4.1, first check in ~30s)"});
  EXPECT_EQ(schedule.counter(), 26);
  std::vector<int> checked_in;
  for (int cycle = 1; cycle <= 64; ++cycle) {
    const size_t before = r.checks.size();
    EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::Nothing);
    if (r.checks.size() != before) checked_in.push_back(cycle);
    if (cycle <= 3) {
      EXPECT_EQ(schedule.counter(), 26 + cycle);
    }
  }
  EXPECT_EQ(checked_in, (std::vector<int>{4, 34, 64}));
  EXPECT_EQ(r.checks, std::vector<CheckTrigger>(3, CheckTrigger::Scheduled));
  EXPECT_TRUE(r.applied.empty());
  EXPECT_TRUE(r.events.empty());
}

TEST(UpdateSchedule, BackendRequestIsTakenOnceWithoutAdvancingTheCounter) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  UpdateSchedule schedule(state, r.hooks(), context());
  state.set("update_available", true);
  EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::Nothing);  // nothing found
  EXPECT_EQ(r.checks, std::vector<CheckTrigger>{CheckTrigger::BackendRequest});
  EXPECT_EQ(state.get("update_available"), nlohmann::ordered_json(false));
  EXPECT_EQ(schedule.counter(), 26);
  EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::Nothing);
  EXPECT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(schedule.counter(), 27);

  // A request found with an address: the display changes, the install is tried; it fails, so the
  // loop goes on and a later request is taken as well.
  r.found = {"0.5.0", "http://127.0.0.1:1/varnock.exe"};
  state.set("update_available", true);
  EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(r.applied, std::vector<std::string>{"http://127.0.0.1:1/varnock.exe"});
  EXPECT_EQ(r.events, std::vector<std::string>{"show_updating"});
  r.apply_result = true;
  state.set("update_available", true);
  EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::ProgramEnding);
  EXPECT_EQ(r.events, (std::vector<std::string>{"show_updating", "show_updating", "end_program"}));
  EXPECT_EQ(schedule.counter(), 27);
}

TEST(UpdateSchedule, ScheduledCheckInstallsOnlyWithAnAddress) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  r.found = {"0.5.0", ""};  // a newer release without a usable asset
  UpdateSchedule schedule(state, r.hooks(), context());
  for (int i = 0; i < 4; ++i) schedule.run_cycle();
  EXPECT_EQ(r.checks.size(), 1u);
  EXPECT_TRUE(r.applied.empty());
  r.found = {"0.5.0", "http://127.0.0.1:1/varnock.exe"};
  r.apply_result = true;
  for (int i = 0; i < 29; ++i) EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::Nothing);
  EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::ProgramEnding);
  EXPECT_EQ(r.applied.size(), 1u);
  EXPECT_EQ(r.events, (std::vector<std::string>{"show_updating", "end_program"}));
}

TEST(UpdateSchedule, WithoutAnIconTheInstallStillRuns) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  r.found = {"0.5.0", "http://127.0.0.1:1/varnock.exe"};
  UpdateScheduleHooks hooks = r.hooks();
  hooks.show_updating = nullptr;
  UpdateSchedule schedule(state, hooks, context());
  EXPECT_EQ(schedule._do_update(std::string("http://127.0.0.1:1/other.exe")),
            UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(r.applied, std::vector<std::string>{"http://127.0.0.1:1/other.exe"});
  EXPECT_TRUE(r.checks.empty());
}

}  // namespace
}  // namespace varnock
