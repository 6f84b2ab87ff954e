#include "tray/qt/tray_update.h"

#include <memory>

#include "tray/icon_updater.h"

namespace varnock {

WatcherTray::UpdateSteps update_steps(UpdaterContext context) {
  // Both steps run on the icon-refresh thread, the first before the second.
  auto steps = std::make_shared<RefreshSteps>();
  return {[steps, context = std::move(context)](WatcherTray& tray) {
            *steps = update_refresh_steps(
                tray.state(), [&tray] { tray.show_updating(); }, [&tray] { tray._exit(); },
                context);
            steps->before_first_cycle();
          },
          [steps](WatcherTray&) { return !steps->after_cycle || steps->after_cycle(); }};
}

}  // namespace varnock
