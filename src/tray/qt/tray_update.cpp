#include "tray/qt/tray_update.h"

#include <memory>

#include "update/update_schedule.h"

namespace varnock {

WatcherTray::UpdateSteps update_steps(UpdaterContext context) {
  // Both steps run on the icon-refresh thread, the first before the second.
  auto schedule = std::make_shared<std::unique_ptr<UpdateSchedule>>();
  return {[schedule, context = std::move(context)](WatcherTray& tray) {
            UpdateScheduleHooks hooks;
            hooks.show_updating = [&tray] { tray.show_updating(); };
            hooks.end_program = [&tray] { tray._exit(); };
            *schedule = std::make_unique<UpdateSchedule>(tray.state(), std::move(hooks), context);
          },
          [schedule](WatcherTray&) {
            return !*schedule || (*schedule)->run_cycle() != UpdateCycleOutcome::ProgramEnding;
          }};
}

}  // namespace varnock
