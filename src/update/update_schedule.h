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

namespace varnock {

// What the schedule needs from the tray, and the check and install it runs (the real ones by
// default; tests count calls instead of reaching servers). check, apply and show_updating run on
// the attempt's thread; end_program too, once the swap script runs.
struct UpdateScheduleHooks {
  // Sets the tooltip "Varnock — Updating..." and the grey "starting" image; may be empty (no
  // icon yet).
  std::function<void()> show_updating;
  // Sets the application stop signal and the agent loop's stop signal and stops the icon.
  std::function<void()> end_program;
  std::function<UpdateCheckResult(CheckTrigger)> check;
  // Installs from `url`; downloads whose digest is in `refused_sha256` are refused at once.
  // Fills `report` with what it learnt (the download's digest).
  std::function<ApplyResult(const std::string& url, const std::vector<std::string>& refused_sha256,
                            ApplyReport& report)>
      apply;
  // The version of the publisher's signed manifest at `url`, when it can be opened (asked during
  // a back-off; nothing is downloaded but the manifest).
  std::function<std::optional<std::string>(const std::string& url)> release_version;
};

enum class UpdateCycleOutcome {
  Nothing,          // no attempt ended in this cycle, and none runs
  AttemptRunning,   // a check, or the install after it, runs beside the loop
  NoUpdate,         // an attempt ended: nothing newer
  Deferred,         // an attempt ended: a release is offered, but the back-off holds it off
  UpdateAbandoned,  // an attempt ended: the install was tried and failed
  ProgramEnding,    // the swap script runs; end_program has been called
};

class UpdateSchedule {
 public:
  static constexpr int kStartCounter = 26;
  static constexpr int kCheckEvery = 30;

  // After a failed or refused install no download is tried for an hour, then two, doubling up
  // to a day: a server that offers something unusable costs its size once per back-off rather
  // than at every check or backend request. A restart ends it early, and so does a signed
  // manifest of a newer release than the one that failed (only its manifest is fetched meanwhile).
  static constexpr std::chrono::seconds kFirstBackoff{3600};
  static constexpr std::chrono::seconds kLongestBackoff{24 * 3600};

  // Writes the start line "Updater thread started (...)" and removes update files that earlier
  // runs left in the temporary folder more than a day ago; the counter starts at 26. `clock`
  // must outlive the schedule.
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
  // first (a backend request). False when an attempt already runs.
  bool do_update(const std::optional<std::string>& url);

  // True while an attempt is installing (downloading, testing): the icon says "Updating...".
  bool updating() const;
  bool attempt_running() const { return attempt_ != nullptr; }
  // Waits for the running attempt and collects it: what run_cycle would report once it ended.
  UpdateCycleOutcome finish_attempt();

  int counter() const { return counter_; }

 private:
  struct Attempt;
  struct Memory;
  bool start_attempt(CheckTrigger trigger, std::optional<UpdateCheckResult> found);
  std::optional<UpdateCycleOutcome> collect(bool wait);

  StatusRecord& state_;
  UpdateScheduleHooks hooks_;
  UpdaterContext context_;
  int counter_ = kStartCounter;
  std::shared_ptr<Attempt> attempt_;
  const Clock& clock_;
  std::shared_ptr<Memory> memory_;
  std::chrono::seconds backoff_{0};
  std::optional<SteadyPoint> not_before_;  // steady: a wall clock set ahead must not end it
  std::thread worker_;
};

}  // namespace varnock
