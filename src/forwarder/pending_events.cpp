#include "forwarder/pending_events.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/digest.h"
#include "core/paths.h"
#include "core/text.h"
#include "forwarder/diagnostics.h"
#include "forwarder/event_names.h"
#include "platform/checked_math.h"
#include "platform/files.h"

namespace varnock {
namespace fs = std::filesystem;
namespace {

constexpr size_t kChunk = 65536;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// Beyond this many days (about 292 years) the age limit excludes nothing representable.
constexpr int64_t kMaxAgeDays = std::numeric_limits<int64_t>::max() / kNsPerSecond / 86400;
// A file modified this recently may still change within the same timestamp tick (or the coarse
// 2-second ticks of some file systems) without its fingerprint changing: digest it, don't cache.
constexpr int64_t kRecentNs = 2 * kNsPerSecond;
// Bounds the cache of a process that lives for years; clearing only costs re-reads.
constexpr size_t kMaxCachedDigests = 1'000'000;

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
std::string digest_file(const std::string& path,
                        const std::optional<platform::FileFingerprint>& before) {
  DigestCache& cache = digest_cache();
  if (before && before->regular) {
    std::lock_guard lock(cache.mutex);
    const auto it = cache.entries.find(path);
    if (it != cache.entries.end() && it->second.fingerprint == *before) return it->second.digest;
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
  const bool settled = before && after && *before == *after && before->regular &&
                       saturating_sub(now_ns, before->mtime_ns) >= kRecentNs;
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

// Names and paths of a folder's entries, or nullopt when listing fails at any point.
template <typename Keep>
std::optional<std::vector<fs::directory_entry>> list_folder(const std::string& folder, Keep keep) {
  std::error_code ec;
  fs::directory_iterator it(utf8_path(folder), ec);
  if (ec) return std::nullopt;
  std::vector<fs::directory_entry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    if (keep(*it)) out.push_back(*it);
  }
  if (ec) return std::nullopt;
  return out;
}

bool is_folder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

struct Candidate {
  std::string path;
  std::string name;
  const std::string* unit_dir;
  int64_t mtime_ns;
};

}  // namespace

std::string sha256_of_file(const std::string& path) {
  return digest_file(path, platform::file_fingerprint(path));
}

DigestStats digest_stats() {
  const DigestCache& cache = digest_cache();
  return {cache.files_read.load(), cache.bytes_read.load()};
}

std::vector<UnitDir> _iter_unit_dirs(const std::string& thordata_root) {
  std::vector<UnitDir> units;
  std::error_code ec;
  if (!fs::is_directory(utf8_path(thordata_root), ec)) return units;
  const auto projects = list_folder(thordata_root, is_folder);
  if (!projects) return units;
  for (const auto& project : *projects) {
    const std::string project_name = path_text(project.path().filename());
    const std::string project_path = join_path(thordata_root, project_name);
    const auto entries = list_folder(project_path, is_folder);
    if (!entries) continue;
    for (const auto& unit : *entries) {
      std::string unit_name = path_text(unit.path().filename());
      std::string unit_path = join_path(project_path, unit_name);
      units.push_back({project_name, std::move(unit_name), std::move(unit_path)});
    }
  }
  return units;
}

bool _is_quiescent(const std::string& path, TimePoint now, int64_t quiescence_seconds) {
  const auto fp = platform::file_fingerprint(path);
  if (!fp) return false;
  return saturating_sub(ns_since_epoch(now), fp->mtime_ns) >= seconds_to_ns(quiescence_seconds);
}

std::optional<std::string> _find_txt_in_unit(const std::string& unit_dir,
                                             const std::string& binary_name, TimePoint now,
                                             int64_t quiescence_seconds, TxtListingCache& cache) {
  const std::string txt_dir = join_path(unit_dir, "TXT");
  auto listing = cache.find(unit_dir);
  if (listing == cache.end()) {
    std::unordered_map<std::string, std::string> names;
    std::error_code ec;
    if (fs::is_directory(utf8_path(txt_dir), ec)) {
      const auto entries = list_folder(txt_dir, [](const fs::directory_entry&) { return true; });
      if (entries) {
        for (const auto& e : *entries) {
          std::string name = path_text(e.path().filename());
          names[lower(name)] = std::move(name);
        }
      }
    }
    listing = cache.emplace(unit_dir, std::move(names)).first;
  }
  const auto found = listing->second.find(lower(idf_report_name(binary_name)));
  if (found == listing->second.end()) return std::nullopt;
  std::string path = join_path(txt_dir, found->second);
  if (!_is_quiescent(path, now, quiescence_seconds)) return std::nullopt;
  return path;
}

std::vector<EventPair> find_pending_events(const std::string& thordata_root,
                                           const ForwardState& state, int64_t max_age_days,
                                           int64_t quiescence_seconds,
                                           int64_t missing_report_grace_seconds,
                                           int64_t max_per_pass, const Clock& clock) {
  std::error_code ec;
  if (!fs::is_directory(utf8_path(thordata_root), ec)) {
    forwarder_warning("forward scan: thordata root not found: %s", thordata_root);
    return {};
  }
  const TimePoint now = clock.now();
  const int64_t now_ns = ns_since_epoch(now);
  const int64_t age_days = std::clamp<int64_t>(max_age_days, 1, kMaxAgeDays);
  const int64_t age_limit_ns = age_days >= kMaxAgeDays ? std::numeric_limits<int64_t>::max()
                                                       : seconds_to_ns(age_days * 86400);
  const int64_t quiescence_ns = seconds_to_ns(quiescence_seconds);
  const int64_t grace_ns = seconds_to_ns(missing_report_grace_seconds);

  const std::vector<UnitDir> units = _iter_unit_dirs(thordata_root);
  std::vector<Candidate> candidates;
  for (const UnitDir& unit : units) {
    const auto files = list_folder(unit.path, [](const fs::directory_entry&) { return true; });
    if (!files) continue;
    for (const auto& entry : *files) {
      std::error_code type_ec;
      if (!entry.is_regular_file(type_ec)) continue;
      std::string name = path_text(entry.path().filename());
      if (!is_event_binary(name)) continue;
      std::string path = path_text(entry.path());
      const auto fp = platform::file_fingerprint(path);
      if (!fp) continue;
      if (saturating_sub(now_ns, fp->mtime_ns) > age_limit_ns) continue;
      candidates.push_back({std::move(path), std::move(name), &unit.path, fp->mtime_ns});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime_ns < b.mtime_ns; });

  std::vector<EventPair> result;
  int64_t skipped_inflight = 0, skipped_already_forwarded = 0;
  TxtListingCache txt_cache;
  for (const Candidate& c : candidates) {
    // The quiescence test reads the modification time again; the digest cache uses the same
    // reading.
    const auto fp = platform::file_fingerprint(c.path);
    if (!fp || saturating_sub(now_ns, fp->mtime_ns) < quiescence_ns) {
      ++skipped_inflight;
      continue;
    }
    std::string digest;
    try {
      digest = digest_file(c.path, fp);
    } catch (const std::system_error& e) {
      forwarder_warning("forward scan: sha256 failed for %s: %s", c.path, e.code().message());
      continue;
    }
    const std::optional<bool> status = state.status(digest);
    if (status == true) {
      ++skipped_already_forwarded;
      continue;
    }
    std::optional<std::string> report =
        _find_txt_in_unit(*c.unit_dir, c.name, now, quiescence_seconds, txt_cache);
    if (!report) {
      if (status == false) {
        ++skipped_already_forwarded;
        continue;
      }
      if (saturating_sub(now_ns, c.mtime_ns) < grace_ns) {
        ++skipped_inflight;
        continue;
      }
    }
    result.push_back({c.path, std::move(report)});
    if (max_per_pass > 0 && static_cast<int64_t>(result.size()) >= max_per_pass) break;
  }
  forwarder_debug("forward scan: %d pending  skipped_inflight=%d  already_forwarded=%d  cap=%d",
                  result.size(), skipped_inflight, skipped_already_forwarded, max_per_pass);
  return result;
}

}  // namespace varnock
