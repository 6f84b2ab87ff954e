// The Win32 settings window comes here.
#include "settings_dialog/settings_values.h"
