/*
 * Runs update attempts for the tray: run_cycle, called again and again, starts one on the tray's
 * ask, on a backend request, or every kCheckEvery cycles. Each attempt checks, tests for programs
 * in use and applies on its own worker thread. Thread and schedule share one Attempt record, which
 * a later run_cycle or finish_attempt collects after a join, merging refused digests and backing
 * off after a failure. The back-off is held twice: the steady not_before_ for this run, and the
 * wall-clock next_attempt_after in saved_, which save() keeps on disk for later runs. The
 * constructor reports a swap that an earlier run began.
 */
#include "update/update_schedule.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "core/paths.h"
#include "core/text.h"
#include "core/times.h"
#include "log/agent_log.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "platform/url.h"

namespace varnock {

// One attempt, shared with its thread: written there, read here once `done` is set.
struct UpdateSchedule::Attempt {
  // Set only while apply runs, so updating(), read from the other thread, is true during the
  // download and swap.
  std::atomic<bool> installing{false};
  // Stored last, after outcome, release and report. Those are plain fields, read only once this is
  // seen true or the thread is joined.
  std::atomic<bool> done{false};
  UpdateCycleOutcome outcome = UpdateCycleOutcome::NoUpdate;
  std::string release;       // the offered release as the log names it
  std::string busy_program;  // with ProgramInUse
  ApplyReport report;
};

UpdateSchedule::UpdateSchedule(StatusRecord& state, UpdateScheduleHooks hooks,
                               UpdaterContext context, const Clock& clock)
    : state_(state), hooks_(std::move(hooks)), context_(std::move(context)), clock_(clock) {
  // The defaults hold their own copy of the context: they run on the attempt's thread.
  if (!hooks_.check) {
    hooks_.check = [c = context_](CheckTrigger trigger) { return check_for_update(c, trigger); };
  }
  if (!hooks_.apply) {
    // Each attempt gets a copy of the context carrying the digests refused so far and the
    // before_swap step, so apply sees the refusals of this run and of earlier runs.
    hooks_.apply = [c = context_](const std::string& url, const UpdateState& refused,
                                  const std::function<void()>& before_swap, ApplyReport& report) {
      UpdaterContext attempt = c;
      attempt.refused_downloads = refused.refused_downloads;
      attempt.refused_entries = refused.refused_entries;
      attempt.before_swap = before_swap;
      return apply_update(url, attempt, &report);
    };
  }
  if (!hooks_.program_in_use) {
    hooks_.program_in_use = [c = context_] { return program_in_use(c); };
  }
  update_log("Updater thread started (version=" + context_.version + ", first check in ~30s)");
  try {
    const std::string temp =
        context_.temp_folder.empty() ? platform::temp_folder() : context_.temp_folder;
    // Leftovers of earlier runs are swept at start. A failure here is only logged, since the
    // schedule works without the sweep.
    if (const int swept = sweep_stale_update_files(temp, clock_.now()); swept > 0) {
      update_log("Removed " + std::to_string(swept) + " update file(s) that earlier runs left in " +
                 temp);
    }
  } catch (const std::exception& e) {
    update_log(std::string("cannot tidy the temporary folder: ") + e.what());
  }
  state_path_ = updater_state_path(context_);
  try {
    saved_ = read_update_state(state_path_);
  } catch (const std::exception& e) {
    update_log(std::string("The update state cannot be used (") + cut_outside_text(e.what()) +
               ") \u2014 starting afresh");
    saved_ = {};
  }
  // A swap from an earlier run is pending when before_swap recorded the version it swapped from,
  // or when the swap script left a result file; either way it is reported once, here.
  const bool reported = !saved_.swap_from_version.empty() ||
                        std::filesystem::exists(utf8_path(swap_result_path(state_path_)));
  if (reported) take_swap_report();
  // The back-off of an earlier run goes on, as time that really passes from now.
  if (saved_.next_attempt_after) {
    const auto left = *saved_.next_attempt_after - clock_.now();
    if (left > std::chrono::seconds{0}) {
      // The wall-clock remainder becomes a steady deadline, rounded up to whole seconds and capped
      // at kLongestBackoff. For example, 90.4 s left waits 91 s, and a saved time far in the
      // future blocks no longer than the cap.
      not_before_ = clock_.steady_now() +
                    std::min(std::chrono::ceil<std::chrono::seconds>(left), kLongestBackoff);
      // With no fresh swap report, the last swap's line is published again with status "fail"
      // while the back-off lasts.
      if (!reported && !saved_.last_swap.empty())
        publish_update_state(state_, "fail", saved_.last_swap);
    }
  }
}

UpdateSchedule::~UpdateSchedule() {
  // Destruction waits for a running attempt, so the thread never outlives the members that
  // before_swap reaches through this.
  if (worker_.joinable()) worker_.join();
}

bool UpdateSchedule::updating() const { return attempt_ && attempt_->installing; }

std::string UpdateSchedule::next_attempt_text() const {
  if (!saved_.next_attempt_after) return "now";
  const std::string at = format_local(to_local(*saved_.next_attempt_after));
  const std::string today = format_local(to_local(clock_.now()));
  // "13:05" today, "2026-12-18 13:05" on another day.
  return at.substr(0, 10) == today.substr(0, 10) ? at.substr(11, 5) : at.substr(0, 16);
}

void UpdateSchedule::save() {
  try {
    // A failed write is only logged; saved_ stays in memory, so this run's back-off still holds.
    write_update_state(state_path_, saved_);
  } catch (const std::exception& e) {
    update_log(std::string("cannot keep the update state: ") + cut_outside_text(e.what()));
  }
}

void UpdateSchedule::take_swap_report() {
  const std::string result_path = swap_result_path(state_path_);
  const std::optional<SwapReport> report = read_swap_report(result_path);
  const std::string from = saved_.swap_from_version;
  // The script's result decides when there is one. Otherwise the swap counts as done only if the
  // running version differs from the recorded one: from "0.4.1" to a running "0.5.0" counts, while
  // a running "0.4.1" does not.
  const bool updated =
      report ? report->ok
             : (!from.empty() && version_tuple(from) != version_tuple(context_.version));
  std::string line;
  if (updated) {
    // A done swap ends the back-off that before_swap wrote; a failed one keeps it.
    saved_.attempts = 0;
    saved_.next_attempt_after.reset();
    line = from.empty() || from == context_.version
               ? "Swap done: running " + context_.version
               : "Swap done: updated from " + cut_outside_text(from) + " to " + context_.version;
  } else if (report) {
    line = "Swap failed: " + cut_outside_text(report->busy_program) +
           " is in use; the old installation is whole; next attempt after " + next_attempt_text();
  } else {
    line = "Swap failed: the swap script left no result; next attempt after " + next_attempt_text();
  }
  saved_.swap_from_version.clear();
  saved_.last_swap = line;
  save();
  // Taken once: the state that says so is on disk first.
  std::error_code ignored;
  std::filesystem::remove(utf8_path(result_path), ignored);
  update_log(line);
  publish_update_state(state_, updated ? "ok" : "fail", line);
}

void UpdateSchedule::back_off() {
  ++saved_.attempts;
  const std::chrono::seconds backoff =
      backoff_after(saved_.attempts, context_.first_backoff, kLongestBackoff);
  // The steady deadline holds within this run even if the wall clock is changed. The wall-clock
  // time, floored to seconds, is saved for the next run and for next_attempt_text.
  not_before_ = clock_.steady_now() + backoff;
  saved_.next_attempt_after = std::chrono::floor<std::chrono::seconds>(clock_.now() + backoff);
  deferral_logged_ = false;
  save();
}

std::optional<UpdateCycleOutcome> UpdateSchedule::collect(bool wait) {
  // Without wait, an attempt still running is left alone; with wait, the join below blocks until
  // it ends. Either way, attempt_ is emptied so each attempt is collected once.
  if (!attempt_ || (!wait && !attempt_->done)) return std::nullopt;
  if (worker_.joinable()) worker_.join();
  const std::shared_ptr<Attempt> attempt = std::move(attempt_);
  // Digests refused during the attempt join saved_'s lists, which the next attempt's apply
  // receives.
  for (const std::string& sha256 : attempt->report.refused_downloads) {
    add_refused(saved_.refused_downloads, sha256);
  }
  for (const std::string& sha256 : attempt->report.refused_entries) {
    add_refused(saved_.refused_entries, sha256);
  }
  switch (attempt->outcome) {
    case UpdateCycleOutcome::UpdateAbandoned: {
      back_off();
      // This is the same wait back_off just set, in seconds rounded up to minutes: 3600 s gives 60
      // and 90 s gives 2.
      const auto minutes = backoff_after(saved_.attempts, context_.first_backoff, kLongestBackoff);
      update_log("No update download for the next " + std::to_string((minutes.count() + 59) / 60) +
                 " minutes");
      publish_update_state(state_, "fail",
                           "Update failed; next attempt after " + next_attempt_text());
      break;
    }
    case UpdateCycleOutcome::ProgramInUse: {
      // A program in use counts as a failed attempt too, so nothing is tried again before the
      // back-off ends.
      back_off();
      const std::string line = "Update " + attempt->release +
                               " deferred: " + cut_outside_text(attempt->busy_program) +
                               " is in use, so the swap would fail; the old installation is "
                               "whole; next attempt after " +
                               next_attempt_text();
      update_log(line);
      publish_update_state(state_, "warning", line);
      break;
    }
    case UpdateCycleOutcome::NoUpdate:
      publish_update_state(state_, "ok", "");
      break;
    default:
      break;
  }
  return attempt->outcome;
}

UpdateCycleOutcome UpdateSchedule::finish_attempt() {
  return collect(true).value_or(UpdateCycleOutcome::Nothing);
}

UpdateCycleOutcome UpdateSchedule::run_cycle() {
  std::optional<UpdateCycleOutcome> ended;
  // Reset each cycle; start_attempt sets it to Postponed or Deferred when it holds an attempt
  // back.
  held_ = UpdateCycleOutcome::Nothing;
  try {
    if (attempt_running()) {
      // A finished attempt is collected before anything new starts, and one that is ending the
      // program stops the cycle here.
      ended = collect(false);
      if (!ended) return UpdateCycleOutcome::AttemptRunning;
      if (*ended == UpdateCycleOutcome::ProgramEnding) return *ended;
    }
    const auto requested = state_.get(kUpdateAvailableKey);
    // The status record's flag is a backend request to update. Only a true boolean counts, and it
    // is cleared at once so each request starts one attempt.
    const bool asked = requested && requested->is_boolean() && requested->get<bool>();
    if (asked) state_.set(kUpdateAvailableKey, false);
    // The tray's ask comes first and ends any back-off, in memory and on disk. It also drops a
    // waiting request and the backend flag, which this attempt answers.
    if (check_now_.exchange(false)) {
      if (not_before_ || saved_.next_attempt_after) {
        update_log("Update check asked for from the tray \u2014 the back-off ends");
        not_before_.reset();
        saved_.next_attempt_after.reset();
        save();
      }
      request_waiting_ = false;
      start_attempt(CheckTrigger::Operator, std::nullopt);
    } else if (asked || request_waiting_) {
      request_waiting_ = false;
      do_update(std::nullopt);
    } else if (++counter_ >= kCheckEvery) {
      counter_ = 0;
      start_attempt(CheckTrigger::Scheduled, std::nullopt);
    }
  } catch (const std::exception& e) {
    update_log(std::string("update step failed: ") + e.what());
  }
  if (ended) return *ended;
  // A collected outcome wins; otherwise AttemptRunning if one was just started, else what
  // start_attempt held back, or Nothing.
  return attempt_running() ? UpdateCycleOutcome::AttemptRunning : held_;
}

bool UpdateSchedule::do_update(const std::optional<std::string>& url) {
  // A given manifest address skips the check: the attempt takes it with an empty tag and names it
  // in the log by its redacted address.
  if (url) return start_attempt(CheckTrigger::BackendRequest, UpdateCheckResult{"", *url});
  return start_attempt(CheckTrigger::BackendRequest, std::nullopt);
}

bool UpdateSchedule::start_attempt(CheckTrigger trigger, std::optional<UpdateCheckResult> found) {
  // One attempt at a time: worker_ is assigned below, and assigning to a std::thread that is still
  // joinable calls std::terminate.
  if (attempt_running()) return false;
  // The tray's own settings window would hold varnock-settings: wait for it to close, without
  // counting an attempt. A request from the backend is kept for then.
  if (const std::optional<std::string> why =
          hooks_.postponed_by ? hooks_.postponed_by() : std::nullopt) {
    if (!postponement_logged_) {
      update_log("Update postponed: " + *why);
      postponement_logged_ = true;
    }
    // Scheduled checks are dropped. Other requests set request_waiting_, which a later run_cycle
    // turns into a backend request without an address.
    if (trigger != CheckTrigger::Scheduled) request_waiting_ = true;
    held_ = UpdateCycleOutcome::Postponed;
    return false;
  }
  postponement_logged_ = false;
  // Nothing is fetched during the back-off, not even the release list or the manifest: whatever
  // asks (the schedule, the backend), the answer would be the same release as before.
  if (not_before_ && clock_.steady_now() < *not_before_) {
    if (!deferral_logged_) {
      update_log("No update check before " + next_attempt_text() +
                 ": the last attempt failed \u2014 the tray's \"Check for Updates\" asks now");
      deferral_logged_ = true;
    }
    held_ = UpdateCycleOutcome::Deferred;
    return false;
  }
  auto attempt = std::make_shared<Attempt>();
  // Runs on the attempt's thread while the refresh thread leaves saved_ alone (an attempt
  // runs); the back-off goes to disk before the program ends, so a swap that fails starts an old
  // tray that still holds it.
  const std::function<void()> before_swap = [this] {
    // The state is written to disk first and only then copied to saved_, so a failed write throws
    // out of apply and leaves saved_ as it was. swap_from_version lets the next start tell whether
    // the swap took.
    UpdateState next = saved_;
    ++next.attempts;
    const std::chrono::seconds backoff =
        backoff_after(next.attempts, context_.first_backoff, kLongestBackoff);
    next.next_attempt_after = std::chrono::floor<std::chrono::seconds>(clock_.now() + backoff);
    next.swap_from_version = context_.version;
    write_update_state(state_path_, next);
    saved_ = std::move(next);
  };
  // The thread holds what it uses besides that, so nothing it touches goes away under it.
  worker_ = std::thread([attempt, hooks = hooks_, trigger, found = std::move(found), before_swap,
                         refused = saved_] {
    platform::set_thread_name("update");
    UpdateCycleOutcome outcome = UpdateCycleOutcome::NoUpdate;
    try {
      const UpdateCheckResult release = found ? *found : hooks.check(trigger);
      attempt->release =
          cut_outside_text(release.tag.empty() ? redact_url(release.url) : release.tag);
      // A given address is always tried; a checked result needs both a tag and an address.
      if (release.url.empty() || (!found && !release.has_update())) {
        // nothing newer, or a newer release without an asset for this platform
      } else if (const std::optional<std::string> busy =
                     hooks.program_in_use ? hooks.program_in_use() : std::nullopt) {
        // Nothing is downloaded while the swap is known to fail.
        attempt->busy_program = *busy;
        outcome = UpdateCycleOutcome::ProgramInUse;
      } else {
        attempt->installing = true;
        if (hooks.show_updating) hooks.show_updating();
        const ApplyResult result = hooks.apply(release.url, refused, before_swap, attempt->report);
        // Started means the swap is under way and this program must end; any other result abandons
        // the attempt, which collect then backs off.
        if (result == ApplyResult::Started) {
          if (hooks.end_program) hooks.end_program();
          outcome = UpdateCycleOutcome::ProgramEnding;
        } else {
          outcome = UpdateCycleOutcome::UpdateAbandoned;
        }
      }
    } catch (const std::exception& e) {
      update_log(std::string("update attempt failed: ") + e.what());
      outcome = UpdateCycleOutcome::UpdateAbandoned;
    }
    attempt->outcome = outcome;
    attempt->installing = false;
    attempt->done = true;
  });
  attempt_ = std::move(attempt);
  return true;
}

}  // namespace varnock
