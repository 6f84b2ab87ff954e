#include "update/update_schedule.h"

#include <mutex>
#include <set>
#include <utility>

#include "agent/agent_log.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/threads.h"

namespace varnock {

// One attempt, shared with its thread: written there, read here once `done` is set.
struct UpdateSchedule::Attempt {
  std::atomic<bool> installing{false};
  std::atomic<bool> done{false};
  UpdateCycleOutcome outcome = UpdateCycleOutcome::NoUpdate;
};

// Releases whose verified download was another program or not newer, by address and version
// text, for the life of the process: fetching them again would only be refused again.
struct UpdateSchedule::Refused {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> releases;
  bool contains(const UpdateCheckResult& r) {
    std::lock_guard lock(mutex);
    return releases.count({r.url, r.tag}) != 0;
  }
  void add(const UpdateCheckResult& r) {
    std::lock_guard lock(mutex);
    releases.insert({r.url, r.tag});
  }
};

UpdateSchedule::UpdateSchedule(StatusRecord& state, UpdateScheduleHooks hooks,
                               UpdaterContext context)
    : state_(state),
      hooks_(std::move(hooks)),
      context_(std::move(context)),
      refused_(std::make_shared<Refused>()) {
  // The defaults hold their own copy of the context: they run on the attempt's thread.
  if (!hooks_.check) {
    hooks_.check = [c = context_](CheckTrigger trigger) { return check_for_update(c, trigger); };
  }
  if (!hooks_.apply) {
    hooks_.apply = [c = context_](const std::string& url) { return apply_update(url, c); };
  }
  _update_log("Updater thread started (version=" + context_.version + ", first check in ~30s)");
}

UpdateSchedule::~UpdateSchedule() {
  if (worker_.joinable()) worker_.join();
}

bool UpdateSchedule::updating() const { return attempt_ && attempt_->installing; }

std::optional<UpdateCycleOutcome> UpdateSchedule::collect(bool wait) {
  if (!attempt_ || (!wait && !attempt_->done)) return std::nullopt;
  if (worker_.joinable()) worker_.join();
  const UpdateCycleOutcome outcome = attempt_->outcome;
  attempt_.reset();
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
    const auto requested = state_.get("update_available");
    if (requested && requested->is_boolean() && requested->get<bool>()) {
      state_.set("update_available", false);
      _do_update(std::nullopt);
    } else if (++counter_ >= CHECK_EVERY) {
      counter_ = 0;
      start_attempt(CheckTrigger::Scheduled, std::nullopt);
    }
  } catch (const std::exception& e) {
    _update_log(std::string("update step failed: ") + e.what());
  }
  if (ended) return *ended;
  return attempt_running() ? UpdateCycleOutcome::AttemptRunning : UpdateCycleOutcome::Nothing;
}

bool UpdateSchedule::_do_update(const std::optional<std::string>& url) {
  if (url) return start_attempt(CheckTrigger::BackendRequest, UpdateCheckResult{"", *url});
  return start_attempt(CheckTrigger::BackendRequest, std::nullopt);
}

bool UpdateSchedule::start_attempt(CheckTrigger trigger, std::optional<UpdateCheckResult> found) {
  if (attempt_running()) return false;
  auto attempt = std::make_shared<Attempt>();
  // The thread holds what it uses, so nothing it touches goes away under it.
  worker_ =
      std::thread([attempt, refused = refused_, hooks = hooks_, trigger, found = std::move(found)] {
        platform::set_thread_name("update");
        UpdateCycleOutcome outcome = UpdateCycleOutcome::NoUpdate;
        try {
          const UpdateCheckResult release = found ? *found : hooks.check(trigger);
          if (release.url.empty() || (!found && !release.has_update())) {
            // nothing newer, or a newer release without an asset for this platform
          } else if (refused->contains(release)) {
            _update_log("Release " + cut_outside_text(release.tag) + " at " +
                        cut_outside_text(redact_url(release.url)) +
                        " was refused before \u2014 not downloading it again");
          } else {
            attempt->installing = true;
            if (hooks.show_updating) hooks.show_updating();
            const ApplyResult result = hooks.apply(release.url);
            if (result == ApplyResult::Started) {
              if (hooks.end_program) hooks.end_program();
              outcome = UpdateCycleOutcome::ProgramEnding;
            } else {
              if (result == ApplyResult::Refused) refused->add(release);
              outcome = UpdateCycleOutcome::UpdateAbandoned;
            }
          }
        } catch (const std::exception& e) {
          _update_log(std::string("update attempt failed: ") + e.what());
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
