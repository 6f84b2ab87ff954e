#pragma once
// The self-update schedule inside the tray's icon-refresh loop: the schedule is made before the
// first cycle (its start line), runs once per cycle, shows the updating state on the icon while
// an install is tried, and ends the program through Exit once the swap script runs.
#include "tray/qt/watcher_tray.h"
#include "update/update_check.h"

namespace varnock {

WatcherTray::UpdateSteps update_steps(UpdaterContext context = default_updater_context());

}  // namespace varnock
