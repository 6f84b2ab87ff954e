#pragma once
// Forward pass and mirror pass. A forward pass selects the pending event pairs, uploads them one
// by one, records each success in the server's ForwardState at once and returns the counts. A
// mirror pass is the same against an optional second server, behind a "/health" probe. Both tell
// how they ended in the same outcome, never by a throw, and run on the caller's thread, one upload
// at a time.
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/clock.h"
#include "forwarder/forward_state.h"
#include "forwarder/pending_events.h"
#include "forwarder/upload.h"

namespace varnock {

inline constexpr double kDefaultMirrorProbeTimeout = 3.0;

// Takes one line of text; the agent appends it to its log.
using Logger = std::function<void(const std::string&)>;

struct PassCounts {
  int64_t scanned = 0;
  int64_t forwarded = 0;
  int64_t errors = 0;
  int64_t with_report = 0;
  // {"scanned": .., "forwarded": .., "errors": .., "with_report": ..}
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const PassCounts&, const PassCounts&) = default;
};

// The settings of a pass; max_age_days has no default.
struct ForwardSettings {
  int64_t max_age_days = 0;
  int64_t quiescence_seconds = kDefaultQuiescenceSeconds;
  int64_t missing_report_grace_seconds = kDefaultMissingReportGraceSeconds;
  double timeout = kDefaultHttpTimeout;
  int64_t max_per_pass = 0;
  // Without one, lines go to the "event_forwarder" channel at info level (discarded).
  Logger logger;
  // Time for the quiescence, grace and age rules; the wall clock when null.
  const Clock* clock = nullptr;
  // What earlier passes saw of young files, kept by the caller from pass to pass; without it the
  // quiescence and grace rules go by the wall clock alone.
  EventSightings* sightings = nullptr;
  // Asked before each upload; once it says no, the pass sends nothing more and ends superseded.
  // What was already sent is recorded first.
  std::function<bool()> still_owner;
};

// How a pass ended. Whatever the end, what the pass recorded stays recorded.
struct PassOutcome {
  enum class End {
    // It ran to its end: `counts` holds the pass counts.
    Completed,
    // Selection, an upload or the forward state failed in a way that is no upload result (a
    // binary gone before its upload, a reply cut short, a state that cannot be saved): `failure`
    // says why. The pairs not yet sent wait for the next pass.
    Failed,
    // Its caller no longer owns the forward state (the agent loop was stopped or restarted, or
    // the state moved away).
    Superseded,
    // A mirror pass without a mirror URL, or whose probe found the mirror unreachable: nothing
    // was sent.
    Skipped,
  };
  End end = End::Completed;
  std::optional<PassCounts> counts;  // set exactly when Completed
  std::string failure;
};

// Every failure of the pass, anything selection or the state throws included, is its outcome.
PassOutcome forward_pending(const std::string& thordata_root, const std::string& base_url,
                            ForwardState& state, const ForwardSettings& settings);

// Whether anything answers GET <base>/health, whatever the status. Never throws.
bool mirror_reachable(const std::string& base_url, double timeout = kDefaultMirrorProbeTimeout);

using ReachableFn = std::function<bool(const std::string& base_url, double timeout)>;

// Skipped when the URL is empty or the probe says unreachable; otherwise the outcome of
// forward_pending against the mirror. Never throws.
PassOutcome mirror_forward_pass(const std::string& thordata_root, const std::string& mirror_url,
                                ForwardState& state, const ForwardSettings& settings,
                                const ReachableFn& reachable_fn = mirror_reachable,
                                double reachable_timeout = kDefaultMirrorProbeTimeout);

}  // namespace varnock
