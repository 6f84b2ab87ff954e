#include "forwarder/seeding.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/paths.h"
#include "core/times.h"
#include "forwarder/diagnostics.h"
#include "forwarder/event_names.h"
#include "forwarder/pending_events.h"
#include "platform/files.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

constexpr auto kSaveEvery = std::chrono::seconds(1);

void emit(const Logger& logger, const std::string& line) {
  if (logger) {
    logger(line);
  } else {
    forwarder_log(DiagLevel::info, line);
  }
}

// The unit folder's regular files (links followed) in listing order; nullopt when listing fails
// at any point.
std::optional<std::vector<std::string>> list_files(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(utf8_path(folder), ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && !type_ec) {
      names.push_back(path_text(it->path().filename()));
    }
  }
  if (ec) return std::nullopt;
  return names;
}

}  // namespace

nlohmann::ordered_json SeedCounts::to_json() const {
  return {{"scanned", scanned},
          {"seeded", seeded},
          {"already_known", already_known},
          {"skipped_too_old", skipped_too_old}};
}

SeedCounts seed_state_from_folder(const std::string& thordata_root, ForwardState& state,
                                  int64_t max_age_days, const Logger& logger, const Clock& clock) {
  SeedCounts counts;
  std::error_code ec;
  if (!fs::is_directory(utf8_path(thordata_root), ec)) {
    emit(logger, "[seed] thordata root not found: " + thordata_root);
    return counts;
  }
  const TimePoint start = clock.now();
  const double now = epoch_seconds(start);
  const double age_limit = static_cast<double>(std::max<int64_t>(1, max_age_days)) * 86400.0;

  // Rewriting the whole file per entry makes a large archive quadratic, so entries are saved
  // in batches: at most once per second of work, and at the end.
  TimePoint last_save = start;
  bool unsaved = false;

  for (const UnitDir& unit : _iter_unit_dirs(thordata_root)) {
    const auto names = list_files(unit.path);
    if (!names) continue;
    for (const std::string& name : *names) {
      const std::string path = join_path(unit.path, name);
      if (!is_event_binary(path)) continue;
      ++counts.scanned;
      // One reading of the attributes serves the age test, the size and the digest.
      const auto fp = platform::file_fingerprint(path);
      if (!fp) continue;
      const uint64_t size = fp->size;
      if (now - static_cast<double>(fp->mtime_ns) / 1e9 > age_limit) {
        ++counts.skipped_too_old;
        continue;
      }
      std::string digest;
      try {
        digest = sha256_of_file(path, *fp);
      } catch (const std::system_error& e) {
        emit(logger, "[seed] sha256 failed for " + path + ": " + e.what());
        continue;
      }
      if (state.is_forwarded(digest)) {
        ++counts.already_known;
        continue;
      }
      state.mark_forwarded_unsaved(digest, name, size, true);
      unsaved = true;
      ++counts.seeded;
      if (counts.seeded % 1000 == 0) {
        emit(logger, "[seed] progress: " + std::to_string(counts.seeded) + " seeded so far...");
      }
      if (clock.now() - last_save >= kSaveEvery) {
        // A failed save (already warned about) is tried again at the next chance.
        unsaved = !state.save();
        last_save = clock.now();
      }
    }
  }
  if (unsaved) state.save();
  emit(logger, "[seed] done.  scanned=" + std::to_string(counts.scanned) +
                   "  seeded=" + std::to_string(counts.seeded) +
                   "  already_known=" + std::to_string(counts.already_known) +
                   "  skipped_too_old=" + std::to_string(counts.skipped_too_old));
  return counts;
}

}  // namespace varnock
