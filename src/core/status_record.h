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
// Why events a damaged forward state may have recorded are held until the operator decides
// (written by the forwarding phase only):
inline constexpr const char* kHistoryHeldKey = "qmr_history_held";
// The THORDATA root while it is not found:
inline constexpr const char* kThordataMissingKey = "thordata_missing";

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
