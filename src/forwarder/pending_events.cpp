#include "forwarder/pending_events.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/paths.h"
#include "core/text.h"
#include "forwarder/diagnostics.h"
#include "forwarder/event_names.h"
#include "platform/checked_math.h"
#include "platform/digest.h"
#include "platform/files.h"

namespace varnock {
namespace fs = std::filesystem;
namespace {

constexpr size_t kChunk = 65536;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// Beyond this many days (about 292 years) the age limit excludes nothing representable.
constexpr int64_t kMaxAgeDays = std::numeric_limits<int64_t>::max() / kNsPerSecond / 86400;
// A file whose modification time lies this close to the clock may still change within the same
// timestamp tick (or the coarse 2-second ticks of some file systems) without its fingerprint
// changing: digest it, don't cache. A time farther away, in the past or ahead of a clock that is
// behind, is safe: any write now would stamp the file with a time near the clock.
constexpr int64_t kRecentNs = 2 * kNsPerSecond;
// Bounds the cache of a process that lives for years; clearing only costs re-reads.
constexpr size_t kMaxCachedDigests = 1'000'000;
// Bounds the sightings the same way; forgetting them only falls back to the wall clock.
constexpr size_t kMaxSightings = 100'000;

int64_t saturating_sub(int64_t a, int64_t b) {
  int64_t out;
  if (platform::sub_overflows(a, b, &out)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t seconds_to_ns(int64_t seconds) {
  int64_t out;
  if (platform::mul_overflows(seconds, kNsPerSecond, &out)) {
    return seconds < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return out;
}

int64_t ns_since_epoch(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct CachedDigest {
  platform::FileFingerprint fingerprint;
  std::string digest;
};

struct DigestCache {
  std::mutex mutex;
  std::unordered_map<std::string, CachedDigest> entries;
  std::atomic<uint64_t> files_read{0};
  std::atomic<uint64_t> bytes_read{0};
};

DigestCache& digest_cache() {
  static DigestCache cache;
  return cache;
}

// The digest of `path`, whose fingerprint was just taken as `before` (nullopt: unreadable).
// `settled`, when given, says whether the digest is that of the file as `before` describes it
// and a later change would show in the file's attributes.
std::string digest_file(const std::string& path,
                        const std::optional<platform::FileFingerprint>& before,
                        bool* settled_out = nullptr) {
  DigestCache& cache = digest_cache();
  if (settled_out) *settled_out = false;
  if (before && before->regular) {
    std::lock_guard lock(cache.mutex);
    const auto it = cache.entries.find(path);
    if (it != cache.entries.end() && it->second.fingerprint == *before) {
      // Only settled digests are cached.
      if (settled_out) *settled_out = true;
      return it->second.digest;
    }
  }
  Sha256 sha;
  uint64_t bytes = 0;
  const std::error_code ec = platform::read_file_chunks(path, kChunk, [&](const char* d, size_t n) {
    sha.update(d, n);
    bytes += n;
  });
  cache.files_read.fetch_add(1, std::memory_order_relaxed);
  cache.bytes_read.fetch_add(bytes, std::memory_order_relaxed);
  if (ec) throw std::system_error(ec, "cannot read " + path);
  std::string digest = sha.hex_digest();

  // Cached only when nothing changed while reading and the file is not fresh enough to change
  // again unnoticed.
  const auto after = platform::file_fingerprint(path);
  const int64_t now_ns = ns_since_epoch(std::chrono::system_clock::now());
  const int64_t distance = saturating_sub(now_ns, before ? before->mtime_ns : now_ns);
  const bool settled = before && after && *before == *after && before->regular &&
                       (distance >= kRecentNs || distance <= -kRecentNs);
  if (settled_out) *settled_out = settled;
  std::lock_guard lock(cache.mutex);
  if (settled) {
    if (cache.entries.size() >= kMaxCachedDigests) cache.entries.clear();
    cache.entries[path] = CachedDigest{*before, digest};
  } else {
    cache.entries.erase(path);
  }
  return digest;
}

std::string lower(std::string_view s) { return ascii_lower(s); }

struct Candidate {
  std::string path;
  std::string name;
  const std::string* unit_dir;
  platform::FileFingerprint fingerprint;  // as read while collecting
};

// Ages for one selection run: from the sightings when there are some, else from the wall clock.
struct FileAges {
  TimePoint now;
  int64_t now_ns;
  SteadyPoint steady_now;
  EventSightings* sightings;
  int64_t young_ns;  // the longer of quiescence and grace

  int64_t age_ns(const std::string& path, uint64_t size, int64_t mtime_ns) const {
    if (sightings == nullptr) return saturating_sub(now_ns, mtime_ns);
    return sightings->age_ns(path, size, mtime_ns, now, steady_now, young_ns);
  }
};

// Whether the file at `path` has been quiet for `quiescence_ns` by `ages`; false when its
// attributes cannot be read.
bool quiet_for(const std::string& path, const FileAges& ages, int64_t quiescence_ns) {
  const auto fp = platform::file_fingerprint(path);
  return fp && ages.age_ns(path, fp->size, fp->mtime_ns) >= quiescence_ns;
}

std::optional<std::string> find_txt(const std::string& unit_dir, const std::string& binary_name,
                                    const FileAges& ages, int64_t quiescence_ns,
                                    TxtListingCache& cache);

// A reading of a file's attributes this young may serve once more, to find a binary already
// forwarded (the common case of a pass) without asking the file system a second time.
constexpr auto kFreshReading = std::chrono::seconds(1);

}  // namespace

std::string sha256_of_file(const std::string& path) {
  return digest_file(path, platform::file_fingerprint(path));
}

std::string sha256_of_file(const std::string& path, const platform::FileFingerprint& fingerprint) {
  return digest_file(path, fingerprint);
}

DigestStats digest_stats() {
  const DigestCache& cache = digest_cache();
  return {cache.files_read.load(), cache.bytes_read.load()};
}

EventAgeLimit::EventAgeLimit(TimePoint now, int64_t max_age_days) : now_ns_(ns_since_epoch(now)) {
  const int64_t days = std::clamp<int64_t>(max_age_days, 1, kMaxAgeDays);
  limit_ns_ =
      days >= kMaxAgeDays ? std::numeric_limits<int64_t>::max() : seconds_to_ns(days * 86400);
}

bool EventAgeLimit::too_old(int64_t mtime_ns) const {
  return saturating_sub(now_ns_, mtime_ns) > limit_ns_;
}

int64_t EventSightings::age_ns(const std::string& path, uint64_t size, int64_t mtime_ns,
                               TimePoint now, SteadyPoint steady_now, int64_t young_ns) {
  const int64_t wall_age = saturating_sub(ns_since_epoch(now), mtime_ns);
  std::lock_guard lock(mutex_);
  auto it = seen_.find(path);
  if (it != seen_.end() && it->second.size == size && it->second.mtime_ns == mtime_ns) {
    it->second.selection = selection_;
    const int64_t since =
        std::chrono::duration_cast<std::chrono::nanoseconds>(steady_now - it->second.seen_at)
            .count();
    int64_t age = 0;
    if (platform::add_overflows(it->second.wall_age_ns, std::max<int64_t>(since, 0), &age)) {
      age = std::numeric_limits<int64_t>::max();
    }
    return age;
  }
  if (wall_age >= young_ns) {
    if (it != seen_.end()) seen_.erase(it);
    return wall_age;
  }
  if (it == seen_.end() && seen_.size() >= kMaxSightings) seen_.clear();
  seen_[path] = Sighting{size, mtime_ns, std::max<int64_t>(wall_age, 0), steady_now, selection_};
  return std::max<int64_t>(wall_age, 0);
}

void EventSightings::begin_selection() {
  std::lock_guard lock(mutex_);
  ++selection_;
}

void EventSightings::end_complete_selection() {
  std::lock_guard lock(mutex_);
  std::erase_if(seen_, [this](const auto& entry) { return entry.second.selection != selection_; });
}

size_t EventSightings::size() const {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

bool is_quiescent(const std::string& path, TimePoint now, int64_t quiescence_seconds) {
  const FileAges ages{now, ns_since_epoch(now), {}, nullptr, 0};
  return quiet_for(path, ages, seconds_to_ns(quiescence_seconds));
}

std::string detail::txt_folder_of_unit(const std::string& unit_dir) {
  std::error_code ec;
  const std::string exact = join_path(unit_dir, "TXT");
  if (fs::is_directory(utf8_path(exact), ec)) return exact;
  // Event trees copied from Windows may spell it "txt" or "Txt"; only then is the unit listed.
  const auto entries = platform::list_folder(unit_dir);
  if (!entries) return {};
  std::optional<std::string> first;
  for (const auto& e : *entries) {
    if (!e.folder || lower(e.name) != "txt") continue;
    if (!first || e.name < *first) first = e.name;
  }
  if (!first) return {};
  return join_path(unit_dir, *first);
}

namespace {

std::optional<std::string> find_txt(const std::string& unit_dir, const std::string& binary_name,
                                    const FileAges& ages, int64_t quiescence_ns,
                                    TxtListingCache& cache) {
  auto listing = cache.find(unit_dir);
  if (listing == cache.end()) {
    TxtListing txt;
    txt.folder = detail::txt_folder_of_unit(unit_dir);
    if (!txt.folder.empty()) {
      if (const auto entries = platform::list_folder(txt.folder)) {
        for (const auto& e : *entries) txt.names[lower(e.name)] = e.name;
      }
    }
    listing = cache.emplace(unit_dir, std::move(txt)).first;
  }
  const auto found = listing->second.names.find(lower(idf_report_name(binary_name)));
  if (found == listing->second.names.end()) return std::nullopt;
  std::string path = join_path(listing->second.folder, found->second);
  if (!quiet_for(path, ages, quiescence_ns)) return std::nullopt;
  return path;
}

}  // namespace

std::optional<std::string> find_txt_in_unit(const std::string& unit_dir,
                                            const std::string& binary_name, TimePoint now,
                                            int64_t quiescence_seconds, TxtListingCache& cache) {
  const FileAges ages{now, ns_since_epoch(now), {}, nullptr, 0};
  return find_txt(unit_dir, binary_name, ages, seconds_to_ns(quiescence_seconds), cache);
}

std::vector<PendingEvent> find_pending_events(const std::string& thordata_root,
                                              const ForwardState& state, int64_t max_age_days,
                                              int64_t quiescence_seconds,
                                              int64_t missing_report_grace_seconds,
                                              int64_t max_per_pass, const Clock& clock,
                                              EventSightings* sightings) {
  std::error_code ec;
  if (!fs::is_directory(utf8_path(thordata_root), ec)) {
    forwarder_warning("forward scan: thordata root not found: %s", thordata_root);
    return {};
  }
  const TimePoint now = clock.now();
  const int64_t now_ns = ns_since_epoch(now);
  const EventAgeLimit age_limit(now, max_age_days);
  const int64_t quiescence_ns = seconds_to_ns(quiescence_seconds);
  const int64_t grace_ns = seconds_to_ns(missing_report_grace_seconds);
  const FileAges ages{now, now_ns, clock.steady_now(), sightings,
                      std::max(quiescence_ns, grace_ns)};
  if (sightings != nullptr) sightings->begin_selection();

  const auto collected_at = std::chrono::steady_clock::now();
  const std::vector<UnitDir> units = iter_unit_dirs(thordata_root);
  std::vector<Candidate> candidates;
  for (const UnitDir& unit : units) {
    // Event binaries come with their attributes, read while listing.
    const auto files = list_unit_entries(unit.path, is_event_binary);
    if (!files) continue;
    for (const auto& entry : *files) {
      if (!entry.regular) continue;
      const platform::FileFingerprint& fp = *entry.attributes;
      if (age_limit.too_old(fp.mtime_ns)) continue;
      candidates.push_back({join_path(unit.path, entry.name), entry.name, &unit.path, fp});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     return a.fingerprint.mtime_ns < b.fingerprint.mtime_ns;
                   });

  const std::optional<HeldHistory>& held = state.held_history();
  std::vector<PendingEvent> result;
  bool complete = true;
  int64_t skipped_inflight = 0, skipped_already_forwarded = 0;
  TxtListingCache txt_cache;
  enum class Outcome { InFlight, Unreadable, Known };
  for (const Candidate& c : candidates) {
    // The quiescence test and the digest cache use one reading of the file's attributes. The
    // reading taken while collecting, when still fresh, may only find the binary forwarded
    // already; anything else is decided on a reading taken now.
    bool reused = std::chrono::steady_clock::now() - collected_at < kFreshReading;
    std::optional<platform::FileFingerprint> fp =
        reused ? std::optional(c.fingerprint) : platform::file_fingerprint(c.path);
    std::optional<bool> status;
    std::string digest;
    bool settled = false;
    Outcome outcome;
    for (;;) {
      if (!fp || ages.age_ns(c.path, fp->size, fp->mtime_ns) < quiescence_ns) {
        outcome = Outcome::InFlight;
        break;
      }
      try {
        digest = digest_file(c.path, fp, &settled);
        status = state.status(digest);
      } catch (const std::system_error& e) {
        forwarder_warning("forward scan: sha256 failed for %s: %s", c.path, e.code().message());
        outcome = Outcome::Unreadable;
        break;
      }
      outcome = Outcome::Known;
      if (status == true || !reused) break;
      reused = false;
      fp = platform::file_fingerprint(c.path);
    }
    if (outcome == Outcome::InFlight) {
      // Its report is seen now too, so both are timed from the same first sight.
      if (sightings != nullptr && fp) find_txt(*c.unit_dir, c.name, ages, quiescence_ns, txt_cache);
      ++skipped_inflight;
      continue;
    }
    if (outcome == Outcome::Unreadable) continue;
    // History a damaged state may have recorded waits for the operator's decision; events
    // written since go out as usual.
    if (!status && held && fp->mtime_ns <= held->before_ns) continue;
    if (status == true) {
      ++skipped_already_forwarded;
      continue;
    }
    std::optional<std::string> report =
        find_txt(*c.unit_dir, c.name, ages, quiescence_ns, txt_cache);
    if (!report) {
      if (status == false) {
        ++skipped_already_forwarded;
        continue;
      }
      if (ages.age_ns(c.path, fp->size, fp->mtime_ns) < grace_ns) {
        ++skipped_inflight;
        continue;
      }
    }
    PendingEvent event;
    event.binary_path = c.path;
    event.report_path = std::move(report);
    event.binary_name = c.name;
    event.fingerprint = *fp;
    event.sha256 = std::move(digest);
    event.status = status;
    event.settled = settled;
    result.push_back(std::move(event));
    if (max_per_pass > 0 && static_cast<int64_t>(result.size()) >= max_per_pass) {
      complete = false;
      break;
    }
  }
  if (sightings != nullptr && complete) sightings->end_complete_selection();
  forwarder_debug("forward scan: %d pending  skipped_inflight=%d  already_forwarded=%d  cap=%d",
                  result.size(), skipped_inflight, skipped_already_forwarded, max_per_pass);
  return result;
}

}  // namespace varnock
