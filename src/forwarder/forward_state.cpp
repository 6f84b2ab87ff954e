#include "forwarder/forward_state.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/times.h"
#include "forwarder/diagnostics.h"
#include "forwarder/entry_table.h"
#include "forwarder/state_file.h"
#include "forwarder/state_journal.h"
#include "platform/digest.h"
#include "platform/durable_append.h"
#include "platform/files.h"

namespace varnock {
namespace fs = std::filesystem;
namespace {

std::string os_error_text(const std::error_code& ec, const std::string& path) {
  return ec.message() + ": " + py_repr_text(path);
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(utf8_path(path), ec));
}

bool is_real_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(utf8_path(path), ec));
}

RawValue entry_value(const std::string& filename, const std::string& at, uint64_t size,
                     bool had_report) {
  RawValue v;
  v.kind = RawValue::Kind::Object;
  v.keys = {"filename", "forwarded_at", "had_report", "size"};
  v.items = {RawValue::string(filename), RawValue::string(at), RawValue::boolean(had_report),
             RawValue::number(size)};
  return v;
}

}  // namespace

// The journal is folded into the state file once it is as large as the file (at least this), so
// an entry costs about two journal lines' worth of writing, whatever the size of the state.
constexpr uint64_t kMinJournalBound = 1 << 20;
// Below this a rewrite costs about as much as a few synced appends.
constexpr uint64_t kSmallStateFile = 64 << 10;
constexpr uint64_t kEndOfPassShare = 8;

struct ForwardState::Impl {
  std::string path;
  std::string journal_path;
  const Clock& clock;
  StateEntries entries;
  // The file at `path` held something this store could not use: keep it aside before the first
  // save replaces it.
  bool keep_aside = false;
  // The journal held damaged lines, or belongs to another version of the file: it is kept aside
  // at the next save, and nothing is appended to it before.
  bool keep_journal_aside = false;
  // It cannot take more lines (an older journal without its first line, or one whose removal
  // failed): the next entry rewrites the file, which removes it.
  bool journal_closed = false;
  uint64_t journal_bytes = 0;
  uint64_t file_bytes = 0;
  // SHA-256 of the state file as last read or written (empty while there is none): the first
  // line of a new journal names it.
  std::string file_sha256;
  // Why the file or its journal could not be read. While set the store writes nothing: it would
  // replace what it could not read.
  std::string unreadable;
  // Lines of entries recorded without saving, for the next flush.
  std::string pending;
  bool unsaved = false;
  bool abandoned = false;
  std::string save_error;

  Impl(std::string p, const Clock& c)
      : path(std::move(p)), journal_path(path + kStateJournalSuffix), clock(c) {}

  void load();
  void load_journal();
  bool journal_usable() const {
    return !keep_journal_aside && !journal_closed && unreadable.empty();
  }
  // Appends `lines` to the journal and syncs it; false when it could not (the caller then writes
  // the whole file, whose failure is what gets reported).
  bool append(const std::string& lines) {
    if (!journal_usable()) return false;
    std::string header;
    if (journal_bytes == 0) append_journal_header(header, file_sha256);
    if (platform::append_to_file_durably(journal_path, header.empty() ? lines : header + lines)) {
      // Whatever reached the file stays unsafe to extend.
      if (!header.empty()) journal_closed = true;
      return false;
    }
    journal_bytes += header.size() + lines.size();
    return true;
  }
  bool journal_full() const { return journal_bytes >= std::max(kMinJournalBound, file_bytes); }

  std::error_code move_aside(const std::string& target, std::string& moved_to) const {
    const std::string base = target + "." + format_utc_compact(clock.now());
    moved_to = base + ".bad";
    for (int n = 2; path_exists(moved_to); ++n) moved_to = base + "-" + std::to_string(n) + ".bad";
    std::error_code ec;
    fs::rename(utf8_path(target), utf8_path(moved_to), ec);
    return ec;
  }
};

void ForwardState::Impl::load() {
  StateFileFacts facts;
  const StateLoad loaded = read_state_file(path, entries, &facts);
  if (loaded == StateLoad::Unreadable) {
    unreadable = facts.unreadable;
    return;
  }
  keep_aside = loaded == StateLoad::Unusable;
  file_bytes = facts.bytes;
  file_sha256 = facts.sha256;
  load_journal();
}

void ForwardState::Impl::load_journal() {
  std::vector<JournalEntry> lines;
  const JournalReplay replay =
      replay_journal(journal_path, [&lines](JournalEntry&& e) { lines.push_back(std::move(e)); });
  if (replay.missing) return;
  if (replay.error) {
    unreadable = state_read_error_text(replay.error, journal_path);
    entries.clear();
    forwarder_warning("failed to load forward state journal from %s: %s", journal_path, unreadable);
    return;
  }
  journal_bytes = replay.bytes;
  // An older journal has no first line naming its file; it is trusted as before, and the next
  // entry rewrites the file so that the journal after it has one.
  journal_closed = !replay.extends;
  if (replay.extends && *replay.extends != file_sha256) {
    size_t unknown = 0;
    for (const JournalEntry& e : lines) unknown += !entries.status(e.key).has_value();
    // A fold interrupted after its rename leaves the old journal beside the new file, which
    // holds all of it already.
    if (unknown == 0) {
      journal_closed = true;
      return;
    }
    forwarder_warning(
        "forward state journal %s belongs to another version of %s; kept aside, its %d entries "
        "not used",
        journal_path, path, lines.size());
    keep_journal_aside = true;
    return;
  }
  for (JournalEntry& e : lines) {
    if (const auto d = parse_digest(e.key)) {
      entries.put(*d, e.key, e.filename, e.forwarded_at, e.size, e.had_report);
    } else {
      entries.put_other(e.key, entry_value(e.filename, e.forwarded_at, e.size, e.had_report));
    }
  }
  if (replay.damaged > 0) {
    forwarder_warning("forward state journal %s: %d damaged lines skipped", journal_path,
                      replay.damaged);
    keep_journal_aside = true;
  }
  if (replay.torn_tail) {
    forwarder_warning(
        "forward state journal %s: its last line is incomplete or damaged (cut "
        "short by an interruption?); that event may be sent again",
        journal_path);
    keep_journal_aside = true;
  }
}

ForwardState::ForwardState(std::string path, const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(path), clock)) {
  impl_->load();
}

ForwardState::~ForwardState() {
  // A normal end folds the journal into the file, so the file alone is complete again.
  if (impl_->abandoned) return;
  try {
    compact();
  } catch (...) {
  }
}

const std::string& ForwardState::path() const { return impl_->path; }

bool ForwardState::is_forwarded(const std::string& sha256) const {
  return status(sha256).has_value();
}

std::optional<bool> ForwardState::status(const std::string& sha256) const {
  return impl_->entries.status(sha256);
}

bool ForwardState::mark_forwarded(const std::string& sha256, const std::string& filename,
                                  uint64_t size, bool had_report) {
  mark_forwarded_unsaved(sha256, filename, size, had_report);
  return flush();
}

bool ForwardState::flush() {
  Impl& s = *impl_;
  if (s.pending.empty() && !s.unsaved) return true;
  if (!s.unsaved && s.append(s.pending)) {
    s.pending.clear();
    return s.journal_full() ? save() : true;
  }
  return save();
}

bool ForwardState::compact() {
  Impl& s = *impl_;
  if (s.journal_bytes == 0 && s.pending.empty() && !s.unsaved) return true;
  return save();
}

void ForwardState::abandon() { impl_->abandoned = true; }

bool ForwardState::end_pass() {
  Impl& s = *impl_;
  if (!flush()) return false;
  if (s.journal_bytes == 0) return true;
  if (s.file_bytes >= kSmallStateFile && s.journal_bytes * kEndOfPassShare < s.file_bytes) {
    return true;
  }
  return save();
}

void ForwardState::mark_forwarded_unsaved(const std::string& sha256, const std::string& filename,
                                          uint64_t size, bool had_report) {
  const std::string at = format_utc_state(impl_->clock.now());
  append_journal_line(impl_->pending, {sha256, filename, at, had_report, size});
  if (const auto d = parse_digest(sha256)) {
    impl_->entries.put(*d, sha256, filename, at, size, had_report);
    return;
  }
  impl_->entries.put_other(sha256, entry_value(filename, at, size, had_report));
}

bool ForwardState::save() {
  Impl& s = *impl_;
  if (!s.unreadable.empty()) {
    s.save_error = s.unreadable;
    s.unsaved = true;
    return false;
  }
  // An unusable file found at load is kept aside, but only once the new document is complete.
  auto set_aside_unusable = [&s](const std::string& target) -> std::error_code {
    if (!s.keep_aside) return {};
    // A folder at the path is no state file: the rename that follows fails on it and warns,
    // leaving the folder and what it holds where they are.
    if (path_exists(target) && !is_real_folder(target)) {
      std::string moved_to;
      if (auto ec = s.move_aside(target, moved_to)) return ec;
      forwarder_warning("kept unusable forward state %s as %s", target, moved_to);
    }
    s.keep_aside = false;
    return {};
  };
  uint64_t written = 0;
  Sha256 digest;
  if (auto failure = platform::replace_file_atomically_from(
          s.path,
          [&s, &written, &digest](const platform::ByteSink& sink) {
            write_state_document(s.entries, [&](std::string_view piece) {
              written += piece.size();
              digest.update(piece.data(), piece.size());
              sink(piece);
            });
          },
          set_aside_unusable)) {
    s.save_error = os_error_text(failure->error, failure->path);
    forwarder_warning("failed to save forward state to %s: %s", s.path, s.save_error);
    // What the journal can still hold is not lost at a crash.
    if (!s.pending.empty() && s.append(s.pending)) s.pending.clear();
    s.unsaved = true;
    return false;
  }
  s.file_bytes = written;
  s.file_sha256 = digest.hex_digest();
  s.unsaved = false;
  s.pending.clear();
  // The file now holds everything the journal held.
  if (s.journal_bytes > 0 || s.keep_journal_aside || s.journal_closed) {
    std::error_code ec;
    if (s.keep_journal_aside) {
      std::string moved_to;
      ec = s.move_aside(s.journal_path, moved_to);
      if (!ec)
        forwarder_warning("kept damaged forward state journal %s as %s", s.journal_path, moved_to);
    } else {
      fs::remove(utf8_path(s.journal_path), ec);
    }
    if (ec) {
      forwarder_warning("failed to remove forward state journal %s: %s", s.journal_path,
                        os_error_text(ec, s.journal_path));
      // Its lines are all in the file now, and it names the file before this one: nothing may
      // be appended to it.
      s.journal_closed = true;
      return true;
    }
    s.journal_bytes = 0;
    s.keep_journal_aside = false;
    s.journal_closed = false;
  }
  return true;
}

const std::string& ForwardState::unreadable_reason() const { return impl_->unreadable; }

bool ForwardState::has_unsaved_changes() const { return impl_->unsaved || !impl_->pending.empty(); }

const std::string& ForwardState::save_error() const { return impl_->save_error; }

size_t ForwardState::count() const { return impl_->entries.count(); }

}  // namespace varnock
