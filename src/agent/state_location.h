#pragma once
// The forward state stays where the user's history is. The path each store last used is recorded
// in the configuration folder ("forward_state_paths.json": {"mirror": ..., "primary": ...}); when
// the store's path is now another one (log_file or a state file setting changed) and nothing is
// there yet, the old file is moved to the new path before the store opens, so nothing already
// forwarded goes out again. Called on the agent loop's thread with the locks of both files held.
#include <optional>
#include <string>

namespace varnock {

inline constexpr const char* STATE_PATHS_FILE = "forward_state_paths.json";

// The path recorded for `role` ("primary" or "mirror"), or empty.
std::string recorded_state_path(const std::string& config_folder, const std::string& role);
// Records `path` for `role`; false when the record cannot be written.
bool record_state_path(const std::string& config_folder, const std::string& role,
                       const std::string& path);

// True when a forward state exists at `path`.
bool state_exists(const std::string& path);

// Moves the state file `from` to `to` (to's folder exists and `to` holds no state): one rename,
// or, across drives, an atomic copy and the removal of `from`. The error's description, or nullopt.
std::optional<std::string> move_state(const std::string& from, const std::string& to);

}  // namespace varnock
