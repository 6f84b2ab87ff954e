#include "update/update_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>

#include "fake_clock.h"
#include "process.h"
#include "update/update_test_support.h"

namespace varnock {
namespace {

// The schedule with its check and install replaced by recorders. They run on the attempt's
// thread; the test reads them once the attempt has been collected (its thread joined).
struct Recorded {
  std::vector<CheckTrigger> checks;
  std::vector<std::string> applied;
  std::vector<std::string> events;                      // show_updating / end_program, in order
  std::vector<std::vector<std::string>> refused_lists;  // what each install was told
  UpdateCheckResult found;
  ApplyResult apply_result = ApplyResult::Failed;
  std::string sha256;                          // the digest each install reports
  std::string manifest_version;                // the manifest version each install reports
  std::optional<std::string> offered_version;  // what the manifest says during a back-off
  int versions_asked = 0;

  UpdateScheduleHooks hooks() {
    return {[this] { events.push_back("show_updating"); },
            [this] { events.push_back("end_program"); },
            [this](CheckTrigger t) {
              checks.push_back(t);
              return found;
            },
            [this](const std::string& url, const std::vector<std::string>& refused,
                   ApplyReport& report) {
              applied.push_back(url);
              refused_lists.push_back(refused);
              report.sha256 = sha256;
              report.manifest_version = manifest_version;
              return apply_result;
            },
            [this](const std::string&) {
              ++versions_asked;
              return offered_version;
            }};
  }
};

UpdaterContext context(const test::UpdaterHome& home) {
  UpdaterContext c = default_updater_context();
  c.version = "0.4.1";
  c.temp_folder = home.dir().sub("tmp");
  std::filesystem::create_directories(c.temp_folder);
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
  UpdateSchedule schedule(state, r.hooks(), context(home));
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
  test::FakeClock clock;
  UpdateSchedule schedule(state, r.hooks(), context(home), clock);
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
  clock.advance(UpdateSchedule::kFirstBackoff);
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
  UpdateSchedule schedule(state, r.hooks(), context(home));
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

// A failed or refused install holds off every download for an hour, then two, doubling up to
// a day, whatever the version text or the trigger; checks go on. A restart starts afresh.
TEST(UpdateSchedule, FailedInstallsBackOffDoublingToADay) {
  using std::chrono::hours;
  using std::chrono::minutes;
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  test::FakeClock clock;
  r.found = {"9.9.9", "http://127.0.0.1:1/varnock.exe"};
  UpdateSchedule schedule(state, r.hooks(), context(home), clock);
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(home.lines().back(), "No update download for the next 60 minutes");

  // Within the back-off: a backend request, the same bytes under a new version text and a
  // scheduled check are all held off; one line says so.
  r.found.tag = "9.9.10";
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::Deferred);
  // A wall clock set two days ahead ends nothing: the back-off is time that really passed.
  clock.step(hours(48));
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::Deferred);
  clock.advance(minutes(59));
  for (int i = 0; i < 4; ++i) cycle_to_the_end(schedule);  // the scheduled check
  EXPECT_EQ(r.checks.size(), 4u);
  EXPECT_EQ(r.applied.size(), 1u);
  const auto lines = home.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Update 9.9.10 not downloaded now: the last attempt failed \u2014 next "
                       "attempt in 60 minutes"),
            1)
      << testing::PrintToString(lines);

  clock.advance(minutes(1));
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(r.applied.size(), 2u);
  // Then 2, 4, 8, 16 hours, and a day from then on.
  for (const hours backoff : {hours(2), hours(4), hours(8), hours(16), hours(24), hours(24)}) {
    clock.advance(backoff - minutes(1));
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::Deferred) << backoff.count();
    clock.advance(minutes(1));
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned) << backoff.count();
  }
  EXPECT_EQ(r.applied.size(), 8u);

  UpdateSchedule restarted(state, r.hooks(), context(home), clock);
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(restarted), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(r.applied.size(), 9u);
}

// A signed manifest of a newer release than the one that failed ends the back-off: the publisher
// fixed what was wrong, and the fleet need not wait a day for it. The same release, or a manifest
// that cannot be opened, stays held off.
TEST(UpdateSchedule, ANewerSignedReleaseEndsTheBackOff) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  test::FakeClock clock;
  r.found = {"0.5.0", "http://127.0.0.1:1/varnock-release-linux-x86_64.manifest"};
  r.apply_result = ApplyResult::Refused;
  r.manifest_version = "0.5.0";
  UpdateSchedule schedule(state, r.hooks(), context(home), clock);
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned);
  // Two hours after the second failure, without a newer release.
  state.set("update_available", true);
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(home.lines().back(), "No update download for the next 120 minutes");

  for (const auto& offered : {std::optional<std::string>("0.5.0"), std::optional<std::string>(),
                              std::optional<std::string>("0.4.9")}) {
    r.offered_version = offered;
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::Deferred) << offered.value_or("-");
  }
  EXPECT_EQ(r.versions_asked, 3);
  EXPECT_EQ(r.applied.size(), 2u);

  r.offered_version = "0.5.1";
  r.found.tag = "0.5.1";
  r.manifest_version = "0.5.1";
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(r.applied.size(), 3u);
  const auto lines = home.lines();
  EXPECT_EQ(lines[lines.size() - 2],
            "Release 0.5.1 is newer than 0.5.0, which failed \u2014 trying it now");
  // It failed too: the back-off starts again from an hour.
  EXPECT_EQ(lines.back(), "No update download for the next 60 minutes");
}

// A refused download's digest is handed to every later install of this run, so the same bytes
// are refused at once whatever they are called; a failure (no digest) adds nothing.
TEST(UpdateSchedule, RefusedDigestsAreHandedToLaterInstalls) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  test::FakeClock clock;
  r.found = {"9.9.9", "http://127.0.0.1:1/varnock.exe"};
  r.apply_result = ApplyResult::Refused;
  r.sha256 = std::string(64, 'a');
  UpdateSchedule schedule(state, r.hooks(), context(home), clock);
  for (const std::string tag : {"9.9.9", "9.9.10", "9.9.11"}) {
    r.found.tag = tag;
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned);
    clock.advance(UpdateSchedule::kLongestBackoff);
    r.apply_result = ApplyResult::Failed;
    r.sha256.clear();
  }
  using Lists = std::vector<std::vector<std::string>>;
  EXPECT_EQ(r.refused_lists, (Lists{{}, {std::string(64, 'a')}, {std::string(64, 'a')}}));
}

// Update files that earlier runs left in the temporary folder more than a day ago go when the
// schedule starts; younger ones (a swap script of a moment ago) and other files stay.
TEST(UpdateSchedule, StaleUpdateFilesAreSweptAtStart) {
  namespace fs = std::filesystem;
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  test::FakeClock clock;
  const UpdaterContext c = context(home);
  const fs::path temp = c.temp_folder;
  const auto now = fs::file_time_type::clock::now();
  const struct {
    const char* name;
    std::chrono::hours age;
    bool stays;
  } files[] = {{"vk_update_0a1b.exe", std::chrono::hours(25), false},
               {"vk_swap_0a1b.sh", std::chrono::hours(48), false},
               {"vk_update_fresh.exe", std::chrono::hours(23), true},
               {"other_file.exe", std::chrono::hours(48), true}};
  for (const auto& f : files) {
    test::write_file(temp / f.name, "");
    fs::last_write_time(temp / f.name, now - f.age);
  }
  UpdateSchedule schedule(state, r.hooks(), c, clock);
  for (const auto& f : files) EXPECT_EQ(fs::exists(temp / f.name), f.stays) << f.name;
  EXPECT_EQ(home.lines().back(),
            "Removed 2 update file(s) that earlier runs left in " + c.temp_folder);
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
  hooks.apply = [&, released](const std::string& url, const std::vector<std::string>&,
                              ApplyReport&) {
    r.applied.push_back(url);
    released.wait();
    return ApplyResult::Failed;
  };
  UpdateSchedule schedule(state, hooks, context(home));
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
