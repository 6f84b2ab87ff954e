#pragma once
// The status record shared by the agent loop and the tray: key to JSON value. Each single read or
// write is atomic; values are replaced whole and never changed in place. Nothing promises
// consistency across keys. Any thread.
//
// Every key is a row of kStatusKeyTable, with the one module that writes it. A key is named in
// code through StatusKey, which is checked against the table when the program is compiled, so a
// key that is not in the table is a compile error. Adding a key: one row in the table (and, for
// convenience, a kNameKey constant below it).
#include <cstddef>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace varnock {

struct StatusKeyRow {
  std::string_view name;
  std::string_view writer;  // the one module that writes it
};

// clang-format off
inline constexpr StatusKeyRow kStatusKeyTable[] = {
    // The agent loop's own keys; the tray's restart resets the first four.
    {"status", "agent loop"},                 // "starting", "running", "error"
    {"units", "agent loop"},                  // the unit list of the last scan
    {"last_scan", "agent loop"},              // local date-time, or none
    {"last_error", "agent loop"},             // text, or none
    {"log_dir", "agent loop"},                // folder of the agent log, or none
    {"cfg", "agent loop"},                    // the settings as loaded
    {"thordata_missing", "agent loop"},       // the THORDATA root while it is not found, or none
    {"log_problem", "agent loop"},            // why the agent log cannot be written, or none
    {"disk_space", "agent loop"},             // {"free_bytes", "path"} of the fullest folder, or none
    {"logged_conditions", "condition log"},   // conditions told to the log: name to line
    // True when a heartbeat reply asks for an update; the updater clears it once it acts on it.
    {"update_available", "heartbeat phase"},
    {"api_status", "heartbeat phase"},        // "ok", "fail", "disabled"
    {"mirror_api_status", "heartbeat phase"}, // {"state", "reason"} of the mirror heartbeat
    {"clock_offset", "clock watch"},          // {"seconds", "source"}: wall clock minus server Date
    {"qmr_status", "QMR state"},              // "ready", "ok", "unverified", "fail", "disabled"
    {"qmr_reason", "QMR state"},              // why qmr_status is not "ok", or none
    {"qmr_paused", "forwarding phase"},       // why forwarding to the primary is paused, or none
    // Why events a damaged forward state may have recorded are held until the operator decides:
    {"qmr_history_held", "forwarding phase"},
    {"last_forward", "forwarding phase"},     // local date-time of the last completed pass
    {"last_forward_counts", "forwarding phase"},
    {"last_event_sent", "forwarding phase"},  // UTC time the last event went out, or none
    {"mirror_qmr_status", "forwarding phase"},// {"state", "reason"} of the event mirror
    {"update_state", "updater"},              // {"state", "reason"}: the last check, swap or deferral
    {"config_error", "tray"},                 // why a changed config.json is not taken, or none
};
// clang-format on

// A key of kStatusKeyTable. Made from its name only at compile time: an unknown name does not
// compile.
class StatusKey {
 public:
  // NOLINTNEXTLINE(google-explicit-constructor): a key's name is its natural spelling.
  consteval StatusKey(const char* name) : index_(index_of(name)) {}
  constexpr std::string_view name() const { return kStatusKeyTable[index_].name; }
  constexpr std::string_view writer() const { return kStatusKeyTable[index_].writer; }
  friend constexpr bool operator==(StatusKey a, StatusKey b) { return a.index_ == b.index_; }

 private:
  static consteval size_t index_of(std::string_view name) {
    for (size_t i = 0; i < std::size(kStatusKeyTable); ++i) {
      if (kStatusKeyTable[i].name == name) return i;
    }
    throw "not a key of kStatusKeyTable";
  }
  size_t index_;
};

inline constexpr StatusKey kStatusKey{"status"};
inline constexpr StatusKey kUnitsKey{"units"};
inline constexpr StatusKey kLastScanKey{"last_scan"};
inline constexpr StatusKey kLastErrorKey{"last_error"};
inline constexpr StatusKey kLogDirKey{"log_dir"};
inline constexpr StatusKey kCfgKey{"cfg"};
inline constexpr StatusKey kThordataMissingKey{"thordata_missing"};
inline constexpr StatusKey kLogProblemKey{"log_problem"};
inline constexpr StatusKey kDiskSpaceKey{"disk_space"};
inline constexpr StatusKey kLoggedConditionsKey{"logged_conditions"};
inline constexpr StatusKey kUpdateAvailableKey{"update_available"};
inline constexpr StatusKey kApiStatusKey{"api_status"};
inline constexpr StatusKey kMirrorApiStatusKey{"mirror_api_status"};
inline constexpr StatusKey kClockOffsetKey{"clock_offset"};
inline constexpr StatusKey kQmrStatusKey{"qmr_status"};
inline constexpr StatusKey kQmrReasonKey{"qmr_reason"};
inline constexpr StatusKey kQmrPausedKey{"qmr_paused"};
inline constexpr StatusKey kHistoryHeldKey{"qmr_history_held"};
inline constexpr StatusKey kLastForwardKey{"last_forward"};
inline constexpr StatusKey kLastForwardCountsKey{"last_forward_counts"};
inline constexpr StatusKey kLastEventSentKey{"last_event_sent"};
inline constexpr StatusKey kMirrorQmrStatusKey{"mirror_qmr_status"};
inline constexpr StatusKey kUpdateStateKey{"update_state"};
inline constexpr StatusKey kConfigErrorKey{"config_error"};

class StatusRecord {
 public:
  void set(StatusKey key, nlohmann::ordered_json value);
  // The key's value, or nullopt when the key was never written.
  std::optional<nlohmann::ordered_json> get(StatusKey key) const;
  bool has(StatusKey key) const;
  // The key's text, or `fallback` when it is absent, none or not text.
  std::string text(StatusKey key, const std::string& fallback = {}) const;
  // All keys and values at one moment, for display and tests.
  nlohmann::ordered_json snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::ordered_json, std::less<>> values_;
};

}  // namespace varnock
