#include "update/update_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>

#include "core/paths.h"
#include "core/times.h"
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
  std::vector<std::string> events;        // show_updating / end_program, in order
  std::vector<UpdateState> refused_seen;  // what each install was told to refuse
  UpdateCheckResult found;
  ApplyResult apply_result = ApplyResult::Failed;
  ApplyReport report;                    // what each install reports
  std::optional<std::string> busy;       // the program in use, when one is
  std::optional<std::string> postponed;  // why the tray postpones updates, when it does

  UpdateScheduleHooks hooks() {
    UpdateScheduleHooks h;
    h.show_updating = [this] { events.push_back("show_updating"); };
    h.end_program = [this] { events.push_back("end_program"); };
    h.check = [this](CheckTrigger t) {
      checks.push_back(t);
      return found;
    };
    h.apply = [this](const std::string& url, const UpdateState& refused,
                     const std::function<void()>& before_swap, ApplyReport& out) {
      applied.push_back(url);
      refused_seen.push_back(refused);
      out = report;
      if (apply_result == ApplyResult::Started) before_swap();
      return apply_result;
    };
    h.program_in_use = [this] { return busy; };
    h.postponed_by = [this] { return postponed; };
    return h;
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
  clock.advance(std::chrono::hours(1));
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

// A failed or refused install holds off everything for an hour, then two, doubling up to a day,
// whatever the trigger: not even the check is made. The back-off outlives a restart (a failed
// swap starts the old tray again); the operator's check ends it.
TEST(UpdateSchedule, FailedInstallsBackOffDoublingToADayAcrossRestarts) {
  using std::chrono::hours;
  using std::chrono::minutes;
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  test::FakeClock clock;
  r.found = {"9.9.9", "http://127.0.0.1:1/varnock.exe"};
  auto schedule = std::make_unique<UpdateSchedule>(state, r.hooks(), context(home), clock);
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(*schedule), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(home.lines().back(), "No update download for the next 60 minutes");

  // Within the back-off a backend request, a restart and a scheduled check fetch nothing; one
  // line says so.
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(*schedule), UpdateCycleOutcome::Deferred);
  schedule = std::make_unique<UpdateSchedule>(state, r.hooks(), context(home), clock);
  // A wall clock set two days ahead ends nothing while the tray runs: the back-off is time
  // that really passed.
  clock.step(hours(48));
  for (int i = 0; i < 3; ++i) {
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(*schedule), UpdateCycleOutcome::Deferred);
  }
  clock.step(-hours(48));
  clock.advance(minutes(59));
  for (int i = 0; i < 4; ++i) cycle_to_the_end(*schedule);  // the scheduled check's cycle
  EXPECT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(r.applied.size(), 1u);
  const auto lines = home.lines();
  EXPECT_EQ(std::count_if(
                lines.begin(), lines.end(),
                [](const std::string& l) { return l.rfind("No update check before ", 0) == 0; }),
            2)  // once per run
      << testing::PrintToString(lines);

  clock.advance(minutes(1));
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(*schedule), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(r.applied.size(), 2u);
  // Then 2, 4, 8, 16 hours, and a day from then on, restarted or not.
  for (const hours backoff : {hours(2), hours(4), hours(8), hours(16), hours(24), hours(24)}) {
    clock.advance(backoff - minutes(1));
    schedule = std::make_unique<UpdateSchedule>(state, r.hooks(), context(home), clock);
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(*schedule), UpdateCycleOutcome::Deferred) << backoff.count();
    clock.advance(minutes(1));
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(*schedule), UpdateCycleOutcome::UpdateAbandoned) << backoff.count();
  }
  EXPECT_EQ(r.applied.size(), 8u);
  EXPECT_EQ(read_update_state(update_state_path(config_file(ConfigReader::Updater))).attempts, 8);

  // The operator's "Check for Updates" asks at once.
  schedule->check_now();
  EXPECT_EQ(cycle_to_the_end(*schedule), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(r.checks.back(), CheckTrigger::Operator);
  EXPECT_EQ(r.applied.size(), 9u);
}

// What an install refuses is handed to every later one, across restarts: the digest of bytes
// that failed a check and, apart from them, the listed digest of a program whose signature or
// identity failed. A failure without either adds nothing.
TEST(UpdateSchedule, RefusedDigestsAreHandedToLaterInstallsAcrossRestarts) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  test::FakeClock clock;
  r.found = {"9.9.9", "http://127.0.0.1:1/varnock.exe"};
  r.apply_result = ApplyResult::Refused;
  const std::string tampered(64, 'a'), unsigned_entry(64, 'b');
  r.report.refused_downloads = {tampered};
  for (const auto& next : {std::vector<std::string>{unsigned_entry}, {}, {}}) {
    UpdateSchedule schedule(state, r.hooks(), context(home), clock);
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned);
    clock.advance(UpdateSchedule::kLongestBackoff);
    r.report = {};
    r.report.refused_entries = next;
    if (next.empty()) r.apply_result = ApplyResult::Failed;
  }
  ASSERT_EQ(r.refused_seen.size(), 3u);
  EXPECT_TRUE(r.refused_seen[0].refused_downloads.empty());
  EXPECT_EQ(r.refused_seen[1].refused_downloads, std::vector<std::string>{tampered});
  EXPECT_TRUE(r.refused_seen[1].refused_entries.empty());
  EXPECT_EQ(r.refused_seen[2].refused_downloads, std::vector<std::string>{tampered});
  EXPECT_EQ(r.refused_seen[2].refused_entries, std::vector<std::string>{unsigned_entry});
}

// Another program of the installation in use (a console agent, a service): nothing is
// downloaded, one line names it, the back-off follows and the tray shows it; once it has ended,
// the attempt after the back-off installs.
TEST(UpdateSchedule, AProgramInUseDefersTheUpdateWithoutDownloading) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  test::FakeClock clock;
  r.found = {"0.5.0", "http://127.0.0.1:1/varnock-release-linux-x86_64.manifest"};
  r.busy = "varnock-agent";
  r.apply_result = ApplyResult::Started;
  UpdateSchedule schedule(state, r.hooks(), context(home), clock);
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::ProgramInUse);
  EXPECT_TRUE(r.applied.empty());
  EXPECT_TRUE(r.events.empty());
  const std::string next = format_local(
      to_local(std::chrono::floor<std::chrono::seconds>(clock.now() + std::chrono::hours(1))));
  const std::string expected =
      "Update 0.5.0 deferred: varnock-agent is in use, so the swap would "
      "fail; the old installation is whole; next attempt after ";
  EXPECT_EQ(home.lines().back().substr(0, expected.size()), expected);
  EXPECT_NE(home.lines().back().find(next.substr(11, 5)), std::string::npos) << next;
  EXPECT_EQ(state.get(kUpdateStateKey),
            nlohmann::ordered_json({{"state", "warning"}, {"reason", home.lines().back()}}));
  for (int i = 0; i < 10; ++i) {
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::Deferred);
  }
  EXPECT_EQ(r.checks.size(), 1u);

  r.busy.reset();
  clock.advance(std::chrono::hours(1));
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::ProgramEnding);
  EXPECT_EQ(r.applied.size(), 1u);
}

// While the tray's settings window is open the update waits without counting an attempt or
// fetching anything; a backend request made meanwhile is taken once the window has closed.
TEST(UpdateSchedule, AnOpenSettingsWindowPostponesTheUpdate) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  r.found = {"0.5.0", "http://127.0.0.1:1/varnock-release-linux-x86_64.manifest"};
  r.postponed = "the settings window is open";
  UpdateSchedule schedule(state, r.hooks(), context(home));
  state.set("update_available", true);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::Postponed) << i;
  }
  EXPECT_TRUE(r.checks.empty());
  const auto lines = home.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Update postponed: the settings window is open"),
            1);
  r.postponed.reset();
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(r.checks, std::vector<CheckTrigger>{CheckTrigger::BackendRequest});
}

// The swap writes the back-off to disk before the program ends; the next start takes the
// script's result once: a failed swap names the program in use and keeps the back-off, a swap
// that worked ends it.
TEST(UpdateSchedule, TheNextStartTakesTheSwapResultOnce) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  test::FakeClock clock;
  r.found = {"0.5.0", "http://127.0.0.1:1/varnock-release-linux-x86_64.manifest"};
  r.apply_result = ApplyResult::Started;
  const std::string state_file = update_state_path(config_file(ConfigReader::Updater));
  {
    UpdateSchedule schedule(state, r.hooks(), context(home), clock);
    state.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::ProgramEnding);
  }
  UpdateState saved = read_update_state(state_file);
  EXPECT_EQ(saved.attempts, 1);
  EXPECT_EQ(saved.swap_from_version, "0.4.1");
  ASSERT_TRUE(saved.next_attempt_after);

  // The script found varnock-settings in use and started the old tray again.
  test::write_file(swap_result_path(state_file), "busy varnock-settings\n");
  clock.advance(std::chrono::seconds(20));
  for (int run = 0; run < 2; ++run) {
    StatusRecord fresh;
    UpdateSchedule schedule(fresh, r.hooks(), context(home), clock);
    fresh.set("update_available", true);
    EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::Deferred);
    const auto update = fresh.get(kUpdateStateKey).value_or(nlohmann::ordered_json::object());
    EXPECT_EQ(update.value("state", ""), "fail");
    EXPECT_TRUE(
        update.value("reason", "")
            .rfind("Swap failed: varnock-settings is in use; the old installation is whole; "
                   "next attempt after ",
                   0) == 0);
  }
  const auto lines = home.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Swap failed: ", 0) == 0; }),
            1);
  EXPECT_EQ(r.applied.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(swap_result_path(state_file)));
  EXPECT_EQ(read_update_state(state_file).swap_from_version, "");

  // A swap that worked: the new version starts with the back-off ended.
  saved = read_update_state(state_file);
  saved.swap_from_version = "0.4.0";
  write_update_state(state_file, saved);
  test::write_file(swap_result_path(state_file), "ok\n");
  UpdateSchedule updated(state, r.hooks(), context(home), clock);
  EXPECT_EQ(home.lines().back(), "Swap done: updated from 0.4.0 to 0.4.1");
  r.found = {};
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(updated), UpdateCycleOutcome::NoUpdate);
  EXPECT_EQ(read_update_state(state_file).attempts, 0);
}

// A state file that cannot be used (here: a key named twice) is said once and replaced.
TEST(UpdateSchedule, AnUnusableStateFileStartsAfresh) {
  test::UpdaterHome home;
  StatusRecord state;
  Recorded r;
  const std::string state_file = update_state_path(config_file(ConfigReader::Updater));
  test::write_file(state_file, R"({"attempts": 0, "attempts": 9})");
  UpdateSchedule schedule(state, r.hooks(), context(home));
  EXPECT_EQ(home.lines().back(), "The update state cannot be used (" + state_file +
                                     " is ambiguous: the key \"attempts\" appears twice in one "
                                     "object) \u2014 starting afresh");
  r.found = {"0.5.0", "http://127.0.0.1:1/varnock-release-linux-x86_64.manifest"};
  state.set("update_available", true);
  EXPECT_EQ(cycle_to_the_end(schedule), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_EQ(read_update_state(state_file).attempts, 1);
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
  hooks.apply = [&, released](const std::string& url, const UpdateState&,
                              const std::function<void()>&, ApplyReport&) {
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
  // The request that came during the install meets the back-off of the failure.
  EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::UpdateAbandoned);
  EXPECT_FALSE(schedule.attempt_running());
  EXPECT_EQ(schedule.run_cycle(), UpdateCycleOutcome::Nothing);
  EXPECT_EQ(r.applied.size(), 1u);
}

}  // namespace
}  // namespace varnock
