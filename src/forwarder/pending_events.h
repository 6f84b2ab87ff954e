#pragma once
// Selection of the event pairs a forward pass must send now: a walk of root / project / unit
// folder, young-enough binaries oldest first, the quiescence and grace rules, the forward state,
// and a cap. Only reads. Also the digest of a file, with a per-process cache that skips re-reading
// files whose size, modification time and identity have not changed. Selection runs on its
// caller's thread; the digest cache is shared and thread-safe.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/thordata_tree.h"
#include "forwarder/forward_state.h"
#include "platform/files.h"
#include "settings/settings_table.h"

namespace varnock {

inline constexpr int64_t kDefaultQuiescenceSeconds = default_number("qmr_quiescence_seconds");
inline constexpr int64_t kDefaultMissingReportGraceSeconds =
    default_number("qmr_missing_report_grace_seconds");

struct EventPair {
  std::string binary_path;
  std::optional<std::string> report_path;
  friend bool operator==(const EventPair&, const EventPair&) = default;
};

// An event pair chosen for sending, with what the selection learned of its binary.
struct PendingEvent : EventPair {
  std::string binary_name;
  // The binary's attributes as read just before `sha256` was taken (`fingerprint.size` is its
  // size then), and the forward state's status of that digest (nullopt: not recorded; false:
  // recorded without its report).
  platform::FileFingerprint fingerprint;
  std::string sha256;
  std::optional<bool> status;
  // The digest was taken of a file that stood still while it was read and was old enough that a
  // write since would show in its attributes: a later reading equal to `fingerprint` means the
  // same bytes.
  bool settled = false;
};

// SHA-256 of the whole file, 64 lower-case hex digits. Throws std::system_error when the file
// cannot be opened or read. A file whose size, modification time, status-change time and
// identity are those of an earlier digest in this process is not read again.
std::string sha256_of_file(const std::string& path);
// The same, for a file whose attributes were just read as `fingerprint`.
std::string sha256_of_file(const std::string& path, const platform::FileFingerprint& fingerprint);

// Totals of the file reads done for digests in this process (cache hits read nothing).
struct DigestStats {
  uint64_t files_read = 0;
  uint64_t bytes_read = 0;
};
DigestStats digest_stats();

// The age limit of event binaries, one rule for the selection and the seeding: a binary modified
// more than `max_age_days` days (below 1 counts as 1) before `now` is too old; one modified
// exactly that long ago is not. Exact to the nanosecond; ages beyond what 64 bits of nanoseconds
// hold saturate instead of wrapping.
class EventAgeLimit {
 public:
  EventAgeLimit(TimePoint now, int64_t max_age_days);
  bool too_old(int64_t mtime_ns) const;

 private:
  int64_t now_ns_;
  int64_t limit_ns_;
};

// When the selection first saw each file that was still young: the file's age by the wall clock
// then (none when it was dated ahead of it), and the steady clock's reading. The quiescence and
// grace rules measure a file's age as that age plus the steady time since, so a change of the wall
// clock after the first sight neither hurries nor holds them, and a file dated in the future is
// ready once it has been quiet for long enough. A file's sighting is renewed when its size or
// modification time change. Thread-safe.
class EventSightings {
 public:
  // The age of the file with `size` and `mtime_ns`, as the rules take it. A file first seen when
  // at least `young_ns` old by the wall clock is not remembered: its wall age decides, as nothing
  // earlier is known of it.
  int64_t age_ns(const std::string& path, uint64_t size, int64_t mtime_ns, TimePoint now,
                 SteadyPoint steady_now, int64_t young_ns);
  // A selection that looked at every candidate forgets the files it did not look at.
  void begin_selection();
  void end_complete_selection();
  size_t size() const;

 private:
  struct Sighting {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t wall_age_ns = 0;
    SteadyPoint seen_at;
    uint64_t selection = 0;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Sighting> seen_;
  uint64_t selection_ = 0;
};

// True when `now` minus the file's modification time is at least `quiescence_seconds`; false
// when the modification time cannot be read.
bool is_quiescent(const std::string& path, TimePoint now, int64_t quiescence_seconds);

// A unit's report folder as one selection run saw it: its path (empty when the unit has none)
// and its entries, lower-case name -> name as listed.
struct TxtListing {
  std::string folder;
  std::unordered_map<std::string, std::string> names;
};
// Unit folder path -> its report folder listing, for one selection run.
using TxtListingCache = std::unordered_map<std::string, TxtListing>;

// The unit's report folder: "TXT", or when there is no folder of exactly that name, the first
// (in name order) whose name is "txt" in another case, as a case-insensitive file system would
// find it. Empty when there is none.
namespace detail {
std::string txt_folder_of_unit(const std::string& unit_dir);
}  // namespace detail

// The path of the binary's report in the unit's report folder (matched without regard to case,
// spelt as listed), or nullopt when there is none or it is not quiescent yet.
std::optional<std::string> find_txt_in_unit(const std::string& unit_dir,
                                            const std::string& binary_name, TimePoint now,
                                            int64_t quiescence_seconds, TxtListingCache& cache);

// `max_per_pass` 0 (or below) means no cap; `max_age_days` below 1 counts as 1. Without
// `sightings`, ages are taken from the wall clock alone.
std::vector<PendingEvent> find_pending_events(
    const std::string& thordata_root, const ForwardState& state, int64_t max_age_days,
    int64_t quiescence_seconds = kDefaultQuiescenceSeconds,
    int64_t missing_report_grace_seconds = kDefaultMissingReportGraceSeconds,
    int64_t max_per_pass = 0, const Clock& clock = wall_clock(),
    EventSightings* sightings = nullptr);

}  // namespace varnock
