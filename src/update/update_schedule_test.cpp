#include "update/update_schedule.h"

#include <gtest/gtest.h>

#include <future>

#include "process.h"
#include "update/update_test_support.h"

namespace varnock {
namespace {

// The schedule with its check and install replaced by recorders. They run on the attempt's
// thread; the test reads them once the attempt has been collected (its thread joined).
struct Recorded {
  std::vector<CheckTrigger> checks;
  std::vector<std::string> applied;
  std::vector<std::string> events;  // show_updating / end_program, in order
  UpdateCheckResult found;
  ApplyResult apply_result = ApplyResult::Failed;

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

// Runs one refresh cycle and, when it started an attempt, waits for that attempt's end.
UpdateCycleOutcome cycle_to_the_end(UpdateSchedule& schedule) {
  const UpdateCycleOutcome outcome = schedule.run_cycle();
  if (outcome != UpdateCycleOutcome::AttemptRunning) return outcome;
  return schedule.finish_attempt();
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
    const UpdateCycleOutcome outcome = cycle_to_the_end(schedule);
    if (r.checks.size() != before) {
      checked_in.push_back(cycle);
      EXPECT_EQ(outcome, UpdateCycleOutcome::NoUpdate);
    } else {
      EXPECT_EQ(outcome, UpdateCycleOutcome::Nothing);
    }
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
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::NoUpdate);  // nothing found
  EXPECT_EQ(r.checks, std::vector<CheckTrigger>{CheckTrigger::BackendRequest});
  EXPECT_EQ(state.get("update_available"), nlohmann::ordered_json(false));
  EXPECT_EQ(schedule.counter(), 26);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::Nothing);
  EXPECT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(schedule.counter(), 27);

  // A request found with an address: the display changes, the install is tried; it fails, so the
  // loop goes on and a later request is taken as well.
  r.found = {"0.5.0", "http://127.0.0.1:1/varnock.exe"};
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(r.applied, std::vector<std::string>{"http://127.0.0.1:1/varnock.exe"});
  EXPECT_EQ(r.events, std::vector<std::string>{"show_updating"});
  r.apply_result = ApplyResult::Started;
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::ProgramEnding);
  EXPECT_EQ(r.events, (std::vector<std::string>{"show_updating", "show_updating", "end_program"}));
  EXPECT_EQ(schedule.counter(), 27);
}

TEST(UpdateSchedule, ScheduledCheckInstallsOnlyWithAnAddress) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  r.found = {"0.5.0", ""};  // a newer release without a usable asset
  UpdateSchedule schedule(state, r.hooks(), context());
  for (int i = 0; i < 4; ++i) cycle_to_the_end(schedule);
  EXPECT_EQ(r.checks.size(), 1u);
  EXPECT_TRUE(r.applied.empty());
  r.found = {"0.5.0", "http://127.0.0.1:1/varnock.exe"};
  r.apply_result = ApplyResult::Started;
  for (int i = 0; i < 29; ++i) EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::Nothing);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::ProgramEnding);
  EXPECT_EQ(r.applied.size(), 1u);
  EXPECT_EQ(r.events, (std::vector<std::string>{"show_updating", "end_program"}));
}

// A release whose verified download was refused (another program, not newer) is not fetched
// again in this process: same address and same version text; a new version text is tried.
TEST(UpdateSchedule, RefusedReleaseIsNotDownloadedAgain) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  r.found = {"9.9.9", "http://127.0.0.1:1/varnock.exe"};
  r.apply_result = ApplyResult::Refused;
  UpdateSchedule schedule(state, r.hooks(), context());
  for (int request = 0; request < 3; ++request) {
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(schedule),
              request == 0 ? UpdateCycleOutcome::UpdateAbandoned : UpdateCycleOutcome::NoUpdate);
  }
  EXPECT_EQ(r.checks.size(), 3u);
  EXPECT_EQ(r.applied.size(), 1u);
  EXPECT_EQ(r.events, std::vector<std::string>{"show_updating"});
  EXPECT_EQ(home.lines().back(),
            "Release 9.9.9 at http://127.0.0.1:1/varnock.exe was refused "
            "before \u2014 not downloading it again");
  // A failure that may pass later is not remembered, and another version is tried.
  r.found.tag = "9.9.10";
  r.apply_result = ApplyResult::Failed;
  for (int request = 0; request < 2; ++request) {
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned);
  }
  EXPECT_EQ(r.applied.size(), 3u);
}

// The install runs on its own thread: the loop's cycles go on, report it running and take
// nothing new, and the cycle after its end reports how it ended.
TEST(UpdateSchedule, TheLoopGoesOnWhileAnInstallRuns) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  r.found = {"0.5.0", "http://127.0.0.1:1/varnock.exe"};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  UpdateScheduleHooks hooks = r.hooks();
  hooks.apply = [&, released](const std::string& url) {
    r.applied.push_back(url);
    released.wait();
    return ApplyResult::Failed;
  };
  UpdateSchedule schedule(state, hooks, context());
  state.set("update_available", true);
  EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::AttemptRunning);
  EXPECT_TRUE(test::wait_until([&] { return schedule.updating(); }, std::chrono::seconds(30)));
  state.set("update_available", true);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::AttemptRunning);
  }
  EXPECT_EQ(schedule.counter(), 26);
  release.set_value();
  EXPECT_TRUE(test::wait_until([&] { return !schedule.updating(); }, std::chrono::seconds(30)));
  // The request that came during the install is taken in the cycle that collects it.
  EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_TRUE(schedule.attempt_running());
  schedule.finish_attempt();
}

}  // namespace
}  // namespace varnock
