#pragma once
// The status record shared by the agent loop and the tray: key to JSON value. Each single read or
// write is atomic; values are replaced whole and never changed in place. Nothing promises
// consistency across keys. Any thread.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace varnock {

// Status keys of the agent loop beyond the basic ones, read by the tray. Each holds text or none.
// Why forwarding does not work although it is on (no server address, server unreachable):
inline constexpr const char* kQmrReasonKey = "qmr_reason";
// The THORDATA root while it is not found:
inline constexpr const char* kThordataMissingKey = "thordata_missing";
// What the self-update has to say (the last swap's result, an update held off because a program
// is in use), written by the update schedule alone (publish_update_state, update/update_state.h):
inline constexpr const char* kUpdateStateKey = "update_state";

class StatusRecord {
 public:
  void set(const std::string& key, nlohmann::ordered_json value);
  // The key's value, or nullopt when the key was never written.
  std::optional<nlohmann::ordered_json> get(const std::string& key) const;
  bool has(const std::string& key) const;
  // All keys and values at one moment, for display and tests.
  nlohmann::ordered_json snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::ordered_json> values_;
};

}  // namespace varnock
