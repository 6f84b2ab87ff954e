#pragma once
// Reading config.json as stored: the one reader that the agent loop, the settings windows, the
// check and the updater share. Each applies its own policy to a failure: the agent loop stops
// with it, the settings windows start from the defaults, the updater falls back to Gitea. Pure,
// any thread.
#include <string>

#include "settings/settings_table.h"

namespace varnock {

// The file's top-level object, keys in their stored order. Throws std::runtime_error saying why
// when the path is a folder or cannot be opened, the text starts with a UTF-8 byte-order mark,
// is not JSON, its top level is not an object, or it nests deeper than MAX_CONFIG_DEPTH.
Settings read_config_file(const std::string& path);

}  // namespace varnock
