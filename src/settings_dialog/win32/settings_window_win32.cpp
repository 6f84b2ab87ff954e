// Stand-in until the Win32 settings window exists.
#include "settings_dialog/win32/settings_window_win32.h"

namespace varnock {

bool show_dialog(const std::string& config_path, bool wizard) {
  (void)config_path;
  (void)wizard;
  return false;
}

}  // namespace varnock
