#pragma once
// State seeding: records every event binary of a THORDATA tree in a ForwardState as already
// forwarded (with its report), without posting anything, so that forwarding turned on later sends
// only new events. Saves at most once per second of work and always at the end. One thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/clock.h"
#include "forwarder/forward_state.h"
#include "forwarder/passes.h"
#include "settings/settings_table.h"

namespace varnock {

struct SeedCounts {
  int64_t scanned = 0;
  int64_t seeded = 0;
  int64_t already_known = 0;
  int64_t skipped_too_old = 0;
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const SeedCounts&, const SeedCounts&) = default;
};

// Without a logger the lines go to the "event_forwarder" channel at info level (discarded).
SeedCounts seed_state_from_folder(const std::string& thordata_root, ForwardState& state,
                                  int64_t max_age_days = default_number("qmr_max_event_age_days"),
                                  const Logger& logger = {}, const Clock& clock = wall_clock());

}  // namespace varnock
