#pragma once
// The forward state store: SHA-256 digest of an event binary to what was sent. The state file is
// the document of record; each recorded entry is first appended to the journal beside it (one
// synced line), and the whole file is rewritten atomically when the journal grows as large as the
// file, when the store ends, and at the end of a pass while that is cheap (end_pass). Loading
// reads the file, then replays the journal. One store per server; not thread-safe (one thread at
// a time). Never throws: load and save problems are warnings on the "event_forwarder" diagnostic
// channel. The file and journal layouts are described in docs/forward-state-format.md.
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "forwarder/state_file.h"

namespace varnock {

// Beside a state file that was found damaged: which events the lost file may have recorded. They
// are held (never sent) until an operator decides: the seeding tool records them, or
// release_held_history sends them.
inline constexpr const char* kHeldHistorySuffix = ".held";

struct HeldHistory {
  // Events whose binary was modified at or before this time (nanoseconds since the epoch, by the
  // file system's clock, so a wrong wall clock does not move it) and whose digest is not recorded.
  int64_t before_ns = 0;
  std::string reason;
};

// The hold beside `state_path`, or nullopt when there is none.
std::optional<HeldHistory> read_held_history(const std::string& state_path);
// Lifts the hold beside `state_path`, so its history goes out with the next pass: nullopt, or the
// system's reason it could not. No hold is no error.
std::optional<std::string> release_held_history(const std::string& state_path);

class ForwardState {
 public:
  explicit ForwardState(std::string path, const Clock& clock = wall_clock());
  ~ForwardState();
  ForwardState(const ForwardState&) = delete;
  ForwardState& operator=(const ForwardState&) = delete;

  const std::string& path() const;
  bool is_forwarded(const std::string& sha256) const;
  // nullopt: no entry; otherwise the entry's "had_report" as a truth value (missing counts true).
  std::optional<bool> status(const std::string& sha256) const;
  // Replaces the entry with exactly four fields and makes it durable at once (a journal line, or
  // the whole file). When that fails (false) the entry stays in memory.
  bool mark_forwarded(const std::string& sha256, const std::string& filename, uint64_t size,
                      bool had_report = true);
  // As mark_forwarded, but leaves it to an explicit flush() or save() (bulk seeding).
  void mark_forwarded_unsaved(const std::string& sha256, const std::string& filename, uint64_t size,
                              bool had_report = true);
  // Makes the entries recorded since the last flush durable in one journal append.
  bool flush();
  // Folds the journal into the file when it holds anything (the end of a run).
  bool compact();
  // The end of a pass: folds the journal in when the rewrite costs little next to what the journal
  // holds (a small file, or a journal of an eighth of the file), so a reader that knows only the
  // file sees every entry of a small state at once, while an entry of a large one still costs the
  // same whatever the state's size.
  bool end_pass();
  // Lets the store go without folding its journal in at its end: another store of this process
  // has used its files since, and the journal holds entries this one never saw.
  void abandon();
  // Writes the whole document now and removes the journal; false (after a warning) when it failed.
  bool save();
  // Whether the store holds changes that its last save could not write.
  bool has_unsaved_changes() const;
  // Why the last failed save failed (the system's words and the path); empty before any failure.
  const std::string& save_error() const;
  // Why the state file or its journal could not be read (permissions, a lock, an I/O error, not
  // a regular file), or empty. Such a store holds nothing and never writes: it would replace
  // entries it could not read. A file that was read but is no state is another matter: it is
  // kept aside as ".bad" at the first save.
  const std::string& unreadable_reason() const;
  size_t count() const;
  // The history held since the state was found damaged (read again from its file by
  // refresh_held_history, so a release by another process or thread is seen), or nullopt.
  const std::optional<HeldHistory>& held_history() const;
  void refresh_held_history();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnock
