#pragma once
// The Win32 settings window, also the first-run wizard, over the values of settings_values.h.
#include <string>

namespace varnock {

// Shows the dialog modally and blocks until it closes; true when the user saved. Any thread.
bool show_dialog(const std::string& config_path, bool wizard = false);

}  // namespace varnock
