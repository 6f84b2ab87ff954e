#pragma once
// The forward state stays where the user's history is. Where each state lies is recorded in the
// configuration folder ("forward_state_paths.json": {"mirror": ..., "primary": ...}) by every
// program that makes or finds one: the agent loop, with forwarding on or off, and the seeding
// tool. When a store's path is now another one (log_file or a state file setting changed) and
// nothing is there yet, the recorded state, or failing that a state at the default place, is
// moved to the new path before the store opens, so nothing already forwarded goes out again.
// The agent loop calls these on its thread with the locks of both files held.
#include <optional>
#include <string>

namespace varnock {

inline constexpr const char* kStatePathsFile = "forward_state_paths.json";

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

// For the seeding tool, after it filled `state_path`: records it in `config_folder` for each role
// whose path the agent's settings give as that file (`primary_path`, `mirror_path`), so a later
// change of the log folder takes it along. Returns a line for the operator: what was recorded, or
// where the agent would look instead.
std::string remember_seeded_state(const std::string& state_path, const std::string& config_folder,
                                  const std::string& primary_path, const std::string& mirror_path);

}  // namespace varnock
