#include "forwarder/seeding.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "core/paths.h"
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
    forwarder_log(DiagLevel::Info, line);
  }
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
  const EventAgeLimit age_limit(start, max_age_days);

  // Entries go to the journal in batches, at most once per second of work; the file is written
  // whole at the end.
  TimePoint last_save = start;

  for (const UnitDir& unit : iter_unit_dirs(thordata_root)) {
    // Event binaries come with their attributes, read while listing; that one reading serves the
    // age test, the size and the digest.
    const auto files = list_unit_entries(unit.path, is_event_binary);
    if (!files) continue;
    for (const platform::FolderEntry& file : *files) {
      if (!file.regular) continue;
      const std::string& name = file.name;
      const std::string path = join_path(unit.path, name);
      ++counts.scanned;
      const platform::FileFingerprint& fp = *file.attributes;
      if (age_limit.too_old(fp.mtime_ns)) {
        ++counts.skipped_too_old;
        continue;
      }
      std::string digest;
      try {
        digest = sha256_of_file(path, fp);
      } catch (const std::system_error& e) {
        emit(logger, "[seed] sha256 failed for " + path + ": " + e.what());
        continue;
      }
      if (state.is_forwarded(digest)) {
        ++counts.already_known;
        continue;
      }
      state.mark_forwarded_unsaved(digest, name, fp.size, true);
      ++counts.seeded;
      if (counts.seeded % 1000 == 0) {
        emit(logger, "[seed] progress: " + std::to_string(counts.seeded) + " seeded so far...");
      }
      if (clock.now() - last_save >= kSaveEvery) {
        // One journal append for the second's entries; a failure (already warned about) is
        // tried again at the next chance.
        state.flush();
        last_save = clock.now();
      }
    }
  }
  // The file whole at the end (the journal folded in).
  state.compact();
  emit(logger, "[seed] done.  scanned=" + std::to_string(counts.scanned) +
                   "  seeded=" + std::to_string(counts.seeded) +
                   "  already_known=" + std::to_string(counts.already_known) +
                   "  skipped_too_old=" + std::to_string(counts.skipped_too_old));
  return counts;
}

}  // namespace varnock
