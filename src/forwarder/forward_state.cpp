#include "forwarder/forward_state.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/message_quotes.h"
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
  return ec.message() + ": " + quoted_as_typed(path);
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

TimePoint time_of_ns(int64_t ns) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(ns)));
}

constexpr size_t kLongestSalvagedEntry = 64 << 10;

// The entries still readable in the text of a damaged state file: every digest key followed by an
// object of plain members, wherever it stands. What cannot be read that way is left.
void salvage_entries(const std::string& path, StateEntries& entries) {
  std::string text;
  if (platform::read_file_chunks(path, 1 << 20,
                                 [&text](const char* d, size_t n) { text.append(d, n); })) {
    return;
  }
  for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
    if (at + 66 > text.size() || text[at + 65] != '"') continue;
    const std::string key = text.substr(at + 1, 64);
    const auto digest = parse_digest(key);
    if (!digest) continue;
    size_t open = text.find_first_not_of(" \t\r\n", at + 66);
    if (open == std::string::npos || text[open] != ':') continue;
    open = text.find_first_not_of(" \t\r\n", open + 1);
    if (open == std::string::npos || text[open] != '{') continue;
    // An entry is a few hundred bytes; a longer stretch is no entry (and searching it again for
    // every key would cost the square of the file's size).
    const size_t in_window = std::string_view(text).substr(open, kLongestSalvagedEntry).find('}');
    if (in_window == std::string_view::npos) continue;
    const size_t close = open + in_window;
    const auto entry = nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
    if (!entry.is_object() || entries.status(key).has_value()) continue;
    const auto text_of = [&entry](const char* name) {
      const auto it = entry.find(name);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const auto report = entry.find("had_report");
    const bool had_report = report == entry.end() || !report->is_boolean() || report->get<bool>();
    const auto size = entry.find("size");
    entries.put(*digest, key, text_of("filename"), text_of("forwarded_at"),
                size != entry.end() && size->is_number_unsigned() ? size->get<uint64_t>() : 0,
                had_report);
    at = close;
  }
}

std::string held_path_of(const std::string& state_path) { return state_path + kHeldHistorySuffix; }

}  // namespace

std::optional<HeldHistory> read_held_history(const std::string& state_path) {
  std::string text;
  const std::error_code ec = platform::read_file_chunks(
      held_path_of(state_path), 1 << 16, [&text](const char* d, size_t n) { text.append(d, n); });
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return std::nullopt;
  }
  HeldHistory held;
  // A hold that cannot be read still holds: everything dated up to now waits.
  held.before_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  held.reason = "the record of the held history cannot be read";
  if (ec) return held;
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return held;
  const auto before = doc.find("before_ns");
  if (before != doc.end() && before->is_number_integer()) held.before_ns = before->get<int64_t>();
  const auto reason = doc.find("reason");
  if (reason != doc.end() && reason->is_string()) held.reason = reason->get<std::string>();
  return held;
}

std::optional<std::string> release_held_history(const std::string& state_path) {
  const std::string held = held_path_of(state_path);
  if (auto ec = platform::remove_durably(held)) return os_error_text(ec, held);
  return std::nullopt;
}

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
  std::optional<HeldHistory> held;

  // The state file was read and holds no state: what it recorded is lost, so the events it may
  // have covered are held until an operator decides. The hold is on disk before anything else
  // happens, so no start after a power cut sends them either.
  void hold_history();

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
  held = read_held_history(path);
  load_journal();
  if (keep_aside) {
    salvage_entries(path, entries);
    hold_history();
  }
}

void ForwardState::Impl::hold_history() {
  // The file's own time says when it was last written, by the same clock that dated the events:
  // anything recorded later is in the journal.
  const auto fp = platform::file_fingerprint(path);
  int64_t before =
      fp ? fp->mtime_ns
         : std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch())
               .count();
  if (held) before = std::max(before, held->before_ns);
  HeldHistory h;
  h.before_ns = before;
  h.reason = "forward state " + path + " was damaged; events dated up to " +
             format_utc_seconds(time_of_ns(before)) +
             " and not recorded are held until the state is seeded from the archive or the held "
             "history is sent";
  nlohmann::json doc = {{"before", format_utc_seconds(time_of_ns(before))},
                        {"before_ns", before},
                        {"reason", h.reason}};
  const std::string held_file = held_path_of(path);
  if (auto failure = platform::replace_file_atomically(held_file, json_pretty_crlf(doc))) {
    // Without the record on disk the store must not replace the damaged file, or a later start
    // would send the history.
    unreadable = "cannot record the held history in " + held_file + ": " +
                 os_error_text(failure->error, failure->path);
    entries.clear();
    forwarder_warning("forward state %s is damaged and %s", path, unreadable);
    return;
  }
  held = h;
  forwarder_warning(
      "forward state %s is damaged: %d entries recovered from it and its journal; events dated up "
      "to %s that are not recorded are held: seed the state from the archive "
      "(varnock-forwarder --seed-state), or send them (\"Send Held History\" in the tray menu, "
      "varnock-agent --send-held-history)",
      path, entries.count(), format_utc_seconds(time_of_ns(before)));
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
  // It cannot be told apart from one copied from another state: its events are taken as sent,
  // and the operator is told how many.
  if (!replay.extends && !lines.empty()) {
    forwarder_warning(
        "forward state journal %s does not name the file it extends (an older Varnock's); its %d "
        "entries were taken as sent",
        journal_path, lines.size());
  }
  if (keep_aside) {
    // The file beside it is damaged: whatever the journal recorded is recovered, and the journal
    // itself is kept aside at the next save.
    keep_journal_aside = true;
  } else if (replay.extends && *replay.extends != file_sha256) {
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

const std::optional<HeldHistory>& ForwardState::held_history() const { return impl_->held; }

void ForwardState::refresh_held_history() {
  if (impl_->held) impl_->held = read_held_history(impl_->path);
}

bool ForwardState::has_unsaved_changes() const { return impl_->unsaved || !impl_->pending.empty(); }

const std::string& ForwardState::save_error() const { return impl_->save_error; }

size_t ForwardState::count() const { return impl_->entries.count(); }

}  // namespace varnock
