#pragma once
// The loader of the configuration file "config.json". Its keys, defaults and the three readings
// that turn stored values into run values are the settings table's (settings/settings_table.h).
// Pure functions, any thread.
#include <string>
#include <vector>

#include "settings/settings_table.h"

namespace varnock {

// Defaults overlaid with the file's keys (known keys keep their place, unknown ones follow).
// Throws std::runtime_error with a readable description when the file is missing or unreadable,
// starts with a byte-order mark, is not valid JSON, its top level is not an object, or it nests
// deeper than MAX_CONFIG_DEPTH.
Settings load_config(const std::string& config_path);

// One line for each key of `cfg` that is no setting (a typo such as "sacn_interval" leaves the
// setting at its default): the key, that it is kept but does nothing, and the closest setting
// when one is near.
std::vector<std::string> unknown_setting_notes(const Settings& cfg);

}  // namespace varnock
