#pragma once
// What the updater keeps across restarts, in "update_state.json" beside "config.json": the
// back-off (failed attempts in a row and the time before which nothing is fetched), the digests
// it refuses, and the result of the last swap. A swap that fails starts the old tray again, so a
// back-off held only in memory would end at once and the same release would be downloaded again
// and again. The file is small, replaced atomically and synced at every change, and read when the
// updater starts. The swap script leaves its result in "update_swap_result.txt" beside it, which
// the next start reads once.
//
//   {"attempts": 2, "next_attempt_after": 1797600000,
//    "refused_downloads": ["<sha256>"], "refused_entries": ["<sha256>"],
//    "swap_from_version": "0.4.1", "last_swap": "Swap failed: ..."}
//
// Pure functions and file access; any thread, one writer at a time (the update schedule).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/status_record.h"

namespace varnock {

struct UpdateState {
  int attempts = 0;  // attempts that failed in a row (a swap started counts until it reports)
  std::optional<TimePoint> next_attempt_after;  // nothing is fetched before then
  // Digests of downloaded bytes that failed a check (not matching their manifest entry, not an
  // executable): the same bytes are refused again without a test, while a manifest that lists
  // other (genuine) bytes is still tried.
  std::vector<std::string> refused_downloads;
  // Listed digests whose program failed its signature or identity check: a manifest that lists
  // one is refused before anything is downloaded.
  std::vector<std::string> refused_entries;
  // Set when a swap script was started from this version, until its result has been taken.
  std::string swap_from_version;
  // The last swap's result as it is logged and shown; empty when none is known.
  std::string last_swap;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// Each list keeps the newest this many digests.
inline constexpr size_t kMostRefusedDigests = 32;

// "update_state.json" and "update_swap_result.txt" in the folder of `config_path`.
std::string update_state_path(const std::string& config_path);
std::string swap_result_path(const std::string& state_path);

// The state in `path`; the empty state when there is no file. Throws std::runtime_error saying
// why when the file cannot be read or is not such a state (not JSON, a key named twice, a member
// of another type).
UpdateState read_update_state(const std::string& path);
// Replaces the file atomically and durably. Throws std::runtime_error saying why on failure.
void write_update_state(const std::string& path, const UpdateState& state);

// Adds `sha256` to `list` unless it is there, dropping the oldest beyond kMostRefusedDigests.
void add_refused(std::vector<std::string>& list, const std::string& sha256);

// The back-off after `attempts` failures in a row: `first`, doubling up to `longest`.
std::chrono::seconds backoff_after(int attempts, std::chrono::seconds first,
                                   std::chrono::seconds longest);

// What a swap script reported: "ok", or "busy <file name>" when that program of the
// installation could not be replaced. Nothing when there is no report.
struct SwapReport {
  bool ok = false;
  std::string busy_program;  // the file that stayed in use, when the swap failed
};
std::optional<SwapReport> read_swap_report(const std::string& result_path);

// Puts the update's user-visible state into the status record (kUpdateStateKey) as
// {"state", "reason"}: `word` is "ok", "warning" (held off) or "fail", `reason` the line the tray
// and the heartbeat show (none when empty). The one writer of that key.
void publish_update_state(StatusRecord& state, std::string_view word, const std::string& reason);

}  // namespace varnock
