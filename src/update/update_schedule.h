#pragma once
// The update schedule of the tray's icon-refresh loop: a check about 30 s after start and then
// every 30 refresh cycles, and at once when a heartbeat reply has set `update_available` (taken
// once: the flag is cleared first). Call run_cycle once per refresh cycle, after the icon has
// been refreshed, from one thread only (the icon-refresh thread).
//
// Threads: a check and the install that may follow it (download, tests, swap script) run as one
// attempt on a thread of their own, "update", so that the icon refresh goes on however long the
// server takes. One attempt at a time; run_cycle starts one and collects its end. When the swap
// script runs, the attempt's thread calls end_program itself, so the program ends at once rather
// than at the next cycle (the script waits only about 13 s for it).
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/status_record.h"
#include "update/update_apply.h"
#include "update/update_check.h"
#include "update/update_state.h"

namespace varnock {

// What the schedule needs from the tray, and the check and install it runs (the real ones by
// default; tests count calls instead of reaching servers). check, program_in_use, apply and
// show_updating run on the attempt's thread; end_program too, once the swap script runs;
// postponed_by on the refresh thread.
struct UpdateScheduleHooks {
  // Sets the tooltip "Varnock — Updating..." and the grey "starting" image; may be empty (no
  // icon yet).
  std::function<void()> show_updating;
  // Sets the application stop signal and the agent loop's stop signal and stops the icon.
  std::function<void()> end_program;
  std::function<UpdateCheckResult(CheckTrigger)> check;
  // Installs from `url`, refusing what `refused` lists; fills `report` with what it learnt.
  // `before_swap` must run once the swap script is written and before it starts.
  std::function<ApplyResult(const std::string& url, const UpdateState& refused,
                            const std::function<void()>& before_swap, ApplyReport& report)>
      apply;
  // The program of the installation in use now (its file name), when one is.
  std::function<std::optional<std::string>()> program_in_use;
  // Why the tray holds every update back for now without it counting as an attempt (its
  // settings window is open), when it does.
  std::function<std::optional<std::string>()> postponed_by;
};

enum class UpdateCycleOutcome {
  Nothing,          // no attempt ended in this cycle, and none runs
  AttemptRunning,   // a check, or the install after it, runs beside the loop
  NoUpdate,         // an attempt ended: nothing newer
  Deferred,         // the back-off holds every fetch off: nothing was asked
  Postponed,        // the tray holds the update back (its settings window is open)
  ProgramInUse,     // an attempt ended: a release is offered, but a program is in use
  UpdateAbandoned,  // an attempt ended: the install was tried and failed
  ProgramEnding,    // the swap script runs; end_program has been called
};

class UpdateSchedule {
 public:
  static constexpr int kStartCounter = 26;
  static constexpr int kCheckEvery = 30;

  // After a failed or refused install, or a release held off by a program in use, nothing is
  // fetched (not even the release list or manifest) for an hour, then two, doubling up to a
  // day: a server that offers something unusable, or a swap that cannot succeed, costs its size
  // once per back-off rather than at every check or backend request. The back-off and the
  // refused digests are kept in the update state file, so a restart (the swap script starts the
  // old tray again after a failed swap) does not end them; the operator's "check now" does.
  static constexpr std::chrono::seconds kLongestBackoff{24 * 3600};

  // Writes the start line "Updater thread started (...)", removes update files that earlier
  // runs left in the temporary folder more than a day ago, reads the update state file and
  // takes the result a swap script left (logged once, shown through the status record); the
  // counter starts at 26. `clock` must outlive the schedule.
  UpdateSchedule(StatusRecord& state, UpdateScheduleHooks hooks,
                 UpdaterContext context = default_updater_context(),
                 const Clock& clock = wall_clock());
  // Waits for a running attempt (tests; the tray never ends its schedule).
  ~UpdateSchedule();
  UpdateSchedule(const UpdateSchedule&) = delete;
  UpdateSchedule& operator=(const UpdateSchedule&) = delete;

  // The update steps of one refresh cycle: collects an attempt that has ended, then takes an
  // update request or advances the counter, starting an attempt when one is due.
  UpdateCycleOutcome run_cycle();

  // Starts an attempt that installs the update at `url`; without one, it looks the address up
  // first (a backend request). False when none started (one runs already, the back-off holds,
  // or the tray postpones updates).
  bool do_update(const std::optional<std::string>& url);

  // The operator asks for an update now (the tray's "Check for Updates"): the back-off ends and
  // the next cycle checks and installs. Any thread.
  void check_now() { check_now_ = true; }

  // True while an attempt is installing (downloading, testing): the icon says "Updating...".
  bool updating() const;
  bool attempt_running() const { return attempt_ != nullptr; }
  // Waits for the running attempt and collects it: what run_cycle would report once it ended.
  UpdateCycleOutcome finish_attempt();

  int counter() const { return counter_; }

 private:
  struct Attempt;
  bool start_attempt(CheckTrigger trigger, std::optional<UpdateCheckResult> found);
  std::optional<UpdateCycleOutcome> collect(bool wait);
  // Counts a failed attempt: the back-off grows, is kept on disk and runs on the steady clock.
  void back_off();
  void take_swap_report();
  void save();
  // The back-off's end in local time, as the log and the tray show it.
  std::string next_attempt_text() const;

  StatusRecord& state_;
  UpdateScheduleHooks hooks_;
  UpdaterContext context_;
  int counter_ = kStartCounter;
  std::shared_ptr<Attempt> attempt_;
  const Clock& clock_;
  std::string state_path_;
  UpdateState saved_;  // the update state file's content; written by this thread only, except
                       // by the attempt's before_swap while no cycle touches it
  std::optional<SteadyPoint> not_before_;  // steady: a wall clock set ahead must not end it
  bool deferral_logged_ = false;
  bool postponement_logged_ = false;
  bool request_waiting_ = false;  // a backend request held while the tray postpones updates
  UpdateCycleOutcome held_ = UpdateCycleOutcome::Nothing;  // why this cycle started nothing
  std::atomic<bool> check_now_{false};
  std::thread worker_;
};

}  // namespace varnock
