#pragma once
// The forward state's journal, "<state file>.journal" beside it: one line per recorded entry,
// appended and synced, so that recording an event costs the same whatever the size of the state.
// A line is "<16 hex digits> <payload>\n": the digits begin the SHA-256 of the payload, the payload
// is the one-line JSON array [key, filename, forwarded_at, had_report, size] (ASCII only). The
// state file stays the document of record: the store folds the journal into it and removes the
// journal at the end of a pass, when it grows past a bound and at a normal end.
// The layout for readers of the file: docs/forward-state-format.md.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnock {

inline constexpr const char* STATE_JOURNAL_SUFFIX = ".journal";

struct JournalEntry {
  std::string key;
  std::string filename;
  std::string forwarded_at;
  bool had_report = true;
  uint64_t size = 0;
};

// Appends the line of `entry` to `out`.
void append_journal_line(std::string& out, const JournalEntry& entry);

struct JournalReplay {
  bool missing = false;    // no journal: nothing to replay
  std::string error;       // the journal could not be read (the system's words and path)
  size_t applied = 0;      // lines replayed
  size_t damaged = 0;      // lines before the last that failed their check (not replayed)
  bool torn_tail = false;  // the last line was incomplete or failed its check (ignored)
  uint64_t bytes = 0;      // the journal's size
};

// Reads the journal at `path` and hands every sound line to `apply`, in order.
JournalReplay replay_journal(const std::string& path,
                             const std::function<void(JournalEntry&&)>& apply);

}  // namespace varnock
