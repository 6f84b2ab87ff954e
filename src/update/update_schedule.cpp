#include "update/update_schedule.h"

#include "agent/agent_log.h"
#include "update/update_apply.h"

namespace varnock {

UpdateSchedule::UpdateSchedule(StatusRecord& state, UpdateScheduleHooks hooks,
                               UpdaterContext context)
    : state_(state), hooks_(std::move(hooks)), context_(std::move(context)) {
  if (!hooks_.check) {
    hooks_.check = [this](CheckTrigger trigger) { return check_for_update(context_, trigger); };
  }
  if (!hooks_.apply) {
    hooks_.apply = [this](const std::string& url) { return apply_update(url, context_); };
  }
  _update_log("Updater thread started (version=" + context_.version + ", first check in ~30s)");
}

UpdateCycleOutcome UpdateSchedule::run_cycle() {
  try {
    const auto requested = state_.get("update_available");
    if (requested && requested->is_boolean() && requested->get<bool>()) {
      state_.set("update_available", false);
      return _do_update(std::nullopt);
    }
    if (++counter_ >= CHECK_EVERY) {
      counter_ = 0;
      const UpdateCheckResult found = hooks_.check(CheckTrigger::Scheduled);
      if (found.has_update()) return _do_update(found.url);
    }
  } catch (const std::exception& e) {
    _update_log(std::string("update step failed: ") + e.what());
  }
  return UpdateCycleOutcome::Nothing;
}

UpdateCycleOutcome UpdateSchedule::_do_update(const std::optional<std::string>& url) {
  const std::string address = url ? *url : hooks_.check(CheckTrigger::BackendRequest).url;
  if (address.empty()) return UpdateCycleOutcome::Nothing;
  if (hooks_.show_updating) hooks_.show_updating();
  if (!hooks_.apply(address)) return UpdateCycleOutcome::UpdateAbandoned;
  if (hooks_.end_program) hooks_.end_program();
  return UpdateCycleOutcome::ProgramEnding;
}

}  // namespace varnock
