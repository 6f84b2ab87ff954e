#pragma once
// The forward state's journal, "<state file>.journal" beside it: one line per recorded entry,
// appended and synced, so that recording an event costs the same whatever the size of the state.
// A line is "<16 hex digits> <payload>\n": the digits begin the SHA-256 of the payload. The first
// line's payload is {"extends": "<SHA-256 of the state file it extends, empty when none>"}, which
// ties the journal to one version of its file; every other payload is the one-line JSON array
// [key, filename, forwarded_at, had_report, size] (ASCII only). Journals of earlier versions have
// no first line of that kind. The state file stays the document of record: the store folds the
// journal into it and removes the journal at the end of a pass, when it grows past a bound and at
// a normal end. The layout is described in docs/forward-state-format.md.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnock {

inline constexpr const char* kStateJournalSuffix = ".journal";

struct JournalEntry {
  std::string key;
  std::string filename;
  std::string forwarded_at;
  bool had_report = true;
  uint64_t size = 0;
};

// Appends the line of `entry` to `out`.
void append_journal_line(std::string& out, const JournalEntry& entry);
// Appends the first line of a journal that extends the state file whose SHA-256 is `state_sha256`
// (empty: no state file yet).
void append_journal_header(std::string& out, const std::string& state_sha256);

struct JournalReplay {
  bool missing = false;                // no journal: nothing to replay
  std::error_code error;               // the journal could not be read
  std::optional<std::string> extends;  // the SHA-256 its first line names; none in older journals
  size_t applied = 0;                  // lines replayed
  size_t damaged = 0;      // lines before the last that failed their check (not replayed)
  bool torn_tail = false;  // the last line was incomplete or failed its check (not replayed)
  uint64_t bytes = 0;      // the journal's size
};

// Reads the journal at `path` and hands every sound line to `apply`, in order.
JournalReplay replay_journal(const std::string& path,
                             const std::function<void(JournalEntry&&)>& apply);

}  // namespace varnock
