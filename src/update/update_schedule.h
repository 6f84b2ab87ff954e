#pragma once
// The update schedule of the tray's icon-refresh loop: a check about 30 s after start and then
// every 30 refresh cycles, and at once when a heartbeat reply has set `update_available` (taken
// once: the flag is cleared first). An update found is installed by apply_update; when its swap
// script has started, the program is ended through the tray. Call run_cycle once per refresh
// cycle, after the icon has been refreshed; one thread only (the icon-refresh thread).
#include <functional>
#include <optional>
#include <string>

#include "core/status_record.h"
#include "update/update_check.h"

namespace varnock {

// What the schedule needs from the tray, and the check and install it runs (the real ones by
// default; tests count calls instead of reaching servers).
struct UpdateScheduleHooks {
  // Sets the tooltip "Varnock — Updating..." and the grey "starting" image; may be empty (no
  // icon yet).
  std::function<void()> show_updating;
  // Sets the application stop signal and the agent loop's stop signal and stops the icon.
  std::function<void()> end_program;
  std::function<UpdateCheckResult(CheckTrigger)> check;
  std::function<bool(const std::string& url)> apply;
};

enum class UpdateCycleOutcome {
  Nothing,          // no update attempt, or none that touched the display
  UpdateAbandoned,  // an install was tried and failed: the display shows "Updating..." until
                    // the tray applies the current status again (it should, at the next cycle)
  ProgramEnding,    // the swap script runs; end_program has been called
};

class UpdateSchedule {
 public:
  static constexpr int START_COUNTER = 26;
  static constexpr int CHECK_EVERY = 30;

  // Writes the start line "Updater thread started (...)"; the counter starts at 26.
  UpdateSchedule(StatusRecord& state, UpdateScheduleHooks hooks,
                 UpdaterContext context = default_updater_context());

  // The update steps of one refresh cycle.
  UpdateCycleOutcome run_cycle();

  // Installs the update at `url`; without one, looks the address up first (a backend request).
  UpdateCycleOutcome _do_update(const std::optional<std::string>& url);

  int counter() const { return counter_; }

 private:
  StatusRecord& state_;
  UpdateScheduleHooks hooks_;
  UpdaterContext context_;
  int counter_ = START_COUNTER;
};

}  // namespace varnock
