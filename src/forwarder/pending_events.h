#pragma once
// Selection of the event pairs a forward pass must send now: a walk of root / project / unit
// folder, young-enough binaries oldest first, the quiescence and grace rules, the forward state,
// and a cap. Only reads. Also the digest of a file, with a per-process cache that skips re-reading
// files whose size, modification time and identity have not changed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "forwarder/forward_state.h"

namespace varnock {

inline constexpr int64_t DEFAULT_QUIESCENCE_SECONDS = 5;
inline constexpr int64_t DEFAULT_MISSING_REPORT_GRACE_SECONDS = 60;

struct EventPair {
  std::string binary_path;
  std::optional<std::string> report_path;
  friend bool operator==(const EventPair&, const EventPair&) = default;
};

struct UnitDir {
  std::string project;
  std::string unit;
  std::string path;
};

// SHA-256 of the whole file, 64 lower-case hex digits. Throws std::system_error when the file
// cannot be opened or read.
std::string sha256_of_file(const std::string& path);

std::vector<UnitDir> _iter_unit_dirs(const std::string& thordata_root);

std::vector<EventPair> find_pending_events(
    const std::string& thordata_root, const ForwardState& state, int64_t max_age_days,
    int64_t quiescence_seconds = DEFAULT_QUIESCENCE_SECONDS,
    int64_t missing_report_grace_seconds = DEFAULT_MISSING_REPORT_GRACE_SECONDS,
    int64_t max_per_pass = 0, const Clock& clock = wall_clock());

}  // namespace varnock
