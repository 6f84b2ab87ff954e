#include "update/update_schedule.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "core/text.h"
#include "log/agent_log.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "platform/url.h"

namespace varnock {

// One attempt, shared with its thread: written there, read here once `done` is set.
struct UpdateSchedule::Attempt {
  std::atomic<bool> installing{false};
  std::atomic<bool> done{false};
  bool newer_release = false;  // a newer release than the failed one ended the back-off
  UpdateCycleOutcome outcome = UpdateCycleOutcome::NoUpdate;
};

// What attempts leave for later ones, shared with their threads: the digests of refused
// downloads (the same bytes under another version text or address are not tested again), and
// whether the back-off's deferral has been logged yet.
struct UpdateSchedule::Memory {
  std::mutex mutex;
  std::vector<std::string> refused_sha256;
  bool deferral_logged = false;
  std::string failed_version;  // the manifest version of the last failed attempt, when known
  std::vector<std::string> refused() {
    std::lock_guard lock(mutex);
    return refused_sha256;
  }
  void add_refused(const std::string& sha256) {
    std::lock_guard lock(mutex);
    if (std::find(refused_sha256.begin(), refused_sha256.end(), sha256) == refused_sha256.end()) {
      refused_sha256.push_back(sha256);
    }
  }
  // True the first time in a back-off.
  bool first_deferral() {
    std::lock_guard lock(mutex);
    return !std::exchange(deferral_logged, true);
  }
  void new_backoff() {
    std::lock_guard lock(mutex);
    deferral_logged = false;
  }
  void failed(const std::string& manifest_version) {
    std::lock_guard lock(mutex);
    if (!manifest_version.empty()) failed_version = manifest_version;
  }
  std::string last_failed_version() {
    std::lock_guard lock(mutex);
    return failed_version;
  }
};

namespace {

// During a back-off: whether the release offered now has a signed manifest newer than that of
// the attempt that failed (then it is tried at once, and says so).
template <typename Hooks, typename Memory>
bool newer_than_failed(const Hooks& hooks, Memory& memory, const UpdateCheckResult& release) {
  const std::string failed = memory.last_failed_version();
  if (failed.empty() || !hooks.release_version) return false;
  const std::optional<std::string> offered = hooks.release_version(release.url);
  if (!offered || !(version_tuple(*offered) > version_tuple(failed))) return false;
  update_log("Release " + cut_outside_text(*offered) + " is newer than " + failed +
             ", which failed \u2014 trying it now");
  return true;
}

}  // namespace

UpdateSchedule::UpdateSchedule(StatusRecord& state, UpdateScheduleHooks hooks,
                               UpdaterContext context, const Clock& clock)
    : state_(state),
      hooks_(std::move(hooks)),
      context_(std::move(context)),
      clock_(clock),
      memory_(std::make_shared<Memory>()) {
  // The defaults hold their own copy of the context: they run on the attempt's thread.
  if (!hooks_.check) {
    hooks_.check = [c = context_](CheckTrigger trigger) { return check_for_update(c, trigger); };
  }
  if (!hooks_.apply) {
    hooks_.apply = [c = context_](const std::string& url,
                                  const std::vector<std::string>& refused_sha256,
                                  ApplyReport& report) {
      UpdaterContext with_refusals = c;
      with_refusals.refused_sha256 = refused_sha256;
      return apply_update(url, with_refusals, &report);
    };
  }
  if (!hooks_.release_version) {
    hooks_.release_version = [c = context_](const std::string& url) {
      return signed_release_version(url, c);
    };
  }
  update_log("Updater thread started (version=" + context_.version + ", first check in ~30s)");
  try {
    const std::string temp =
        context_.temp_folder.empty() ? platform::temp_folder() : context_.temp_folder;
    if (const int swept = sweep_stale_update_files(temp, clock_.now()); swept > 0) {
      update_log("Removed " + std::to_string(swept) + " update file(s) that earlier runs left in " +
                 temp);
    }
  } catch (const std::exception& e) {
    update_log(std::string("cannot tidy the temporary folder: ") + e.what());
  }
}

UpdateSchedule::~UpdateSchedule() {
  if (worker_.joinable()) worker_.join();
}

bool UpdateSchedule::updating() const { return attempt_ && attempt_->installing; }

std::optional<UpdateCycleOutcome> UpdateSchedule::collect(bool wait) {
  if (!attempt_ || (!wait && !attempt_->done)) return std::nullopt;
  if (worker_.joinable()) worker_.join();
  const UpdateCycleOutcome outcome = attempt_->outcome;
  if (attempt_->newer_release) backoff_ = std::chrono::seconds{0};
  attempt_.reset();
  if (outcome == UpdateCycleOutcome::UpdateAbandoned) {
    backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(backoff_ * 2, kLongestBackoff);
    not_before_ = clock_.steady_now() + backoff_;
    memory_->new_backoff();
    update_log("No update download for the next " + std::to_string(backoff_.count() / 60) +
               " minutes");
  }
  // What the heartbeat's "agent" member and the tray tell of the updater.
  if (outcome == UpdateCycleOutcome::NoUpdate) {
    state_.set(kUpdateStateKey, {{"state", "ok"}});
  } else if (outcome == UpdateCycleOutcome::Deferred) {
    state_.set(kUpdateStateKey,
               {{"state", "warning"}, {"reason", "a release waits: the last attempt failed"}});
  } else if (outcome == UpdateCycleOutcome::UpdateAbandoned) {
    state_.set(kUpdateStateKey,
               {{"state", "fail"},
                {"reason", "the last update attempt failed; see the log (no download for " +
                               std::to_string(backoff_.count() / 60) + " minutes)"}});
  }
  return outcome;
}

UpdateCycleOutcome UpdateSchedule::finish_attempt() {
  return collect(true).value_or(UpdateCycleOutcome::Nothing);
}

UpdateCycleOutcome UpdateSchedule::run_cycle() {
  std::optional<UpdateCycleOutcome> ended;
  try {
    if (attempt_running()) {
      ended = collect(false);
      if (!ended) return UpdateCycleOutcome::AttemptRunning;
      if (*ended == UpdateCycleOutcome::ProgramEnding) return *ended;
    }
    const auto requested = state_.get(kUpdateAvailableKey);
    if (requested && requested->is_boolean() && requested->get<bool>()) {
      state_.set(kUpdateAvailableKey, false);
      do_update(std::nullopt);
    } else if (++counter_ >= kCheckEvery) {
      counter_ = 0;
      start_attempt(CheckTrigger::Scheduled, std::nullopt);
    }
  } catch (const std::exception& e) {
    update_log(std::string("update step failed: ") + e.what());
  }
  if (ended) return *ended;
  return attempt_running() ? UpdateCycleOutcome::AttemptRunning : UpdateCycleOutcome::Nothing;
}

bool UpdateSchedule::do_update(const std::optional<std::string>& url) {
  if (url) return start_attempt(CheckTrigger::BackendRequest, UpdateCheckResult{"", *url});
  return start_attempt(CheckTrigger::BackendRequest, std::nullopt);
}

bool UpdateSchedule::start_attempt(CheckTrigger trigger, std::optional<UpdateCheckResult> found) {
  if (attempt_running()) return false;
  auto attempt = std::make_shared<Attempt>();
  std::optional<std::chrono::seconds> deferred_for;
  if (not_before_ && clock_.steady_now() < *not_before_) {
    deferred_for = std::chrono::ceil<std::chrono::seconds>(*not_before_ - clock_.steady_now());
  }
  // The thread holds what it uses, so nothing it touches goes away under it.
  worker_ = std::thread([attempt, memory = memory_, hooks = hooks_, trigger, deferred_for,
                         found = std::move(found)] {
    platform::set_thread_name("update");
    UpdateCycleOutcome outcome = UpdateCycleOutcome::NoUpdate;
    try {
      const UpdateCheckResult release = found ? *found : hooks.check(trigger);
      if (release.url.empty() || (!found && !release.has_update())) {
        // nothing newer, or a newer release without an asset for this platform
      } else if (deferred_for && !newer_than_failed(hooks, *memory, release)) {
        // A backend request waits too: it cannot tell a release refused a moment ago from
        // a new one, and the server behind both is the same.
        if (memory->first_deferral()) {
          update_log("Update " +
                     cut_outside_text(release.tag.empty() ? redact_url(release.url) : release.tag) +
                     " not downloaded now: the last attempt failed \u2014 next attempt in " +
                     std::to_string((deferred_for->count() + 59) / 60) + " minutes");
        }
        outcome = UpdateCycleOutcome::Deferred;
      } else {
        attempt->newer_release = deferred_for.has_value();
        attempt->installing = true;
        if (hooks.show_updating) hooks.show_updating();
        ApplyReport report;
        const ApplyResult result = hooks.apply(release.url, memory->refused(), report);
        if (result == ApplyResult::Started) {
          if (hooks.end_program) hooks.end_program();
          outcome = UpdateCycleOutcome::ProgramEnding;
        } else {
          if (result == ApplyResult::Refused && !report.sha256.empty()) {
            memory->add_refused(report.sha256);
          }
          memory->failed(report.manifest_version);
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
