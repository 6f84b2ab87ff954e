#include "forwarder/forward_state.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/times.h"
#include "forwarder/diagnostics.h"
#include "forwarder/entry_table.h"
#include "forwarder/state_file.h"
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
  v.kind = RawValue::Kind::object;
  v.keys = {"filename", "forwarded_at", "had_report", "size"};
  v.items = {RawValue::string(filename), RawValue::string(at), RawValue::boolean(had_report),
             RawValue::number(size)};
  return v;
}

}  // namespace

struct ForwardState::Impl {
  std::string path;
  const Clock& clock;
  StateEntries entries;
  // The file at `path` held something this store could not use: keep it aside before the first
  // save replaces it.
  bool keep_aside = false;
  bool unsaved = false;
  std::string save_error;

  Impl(std::string p, const Clock& c) : path(std::move(p)), clock(c) {}

  std::error_code move_aside(const std::string& target, std::string& moved_to) const {
    const std::string base = target + "." + format_utc_compact(clock.now());
    moved_to = base + ".bad";
    for (int n = 2; path_exists(moved_to); ++n) moved_to = base + "-" + std::to_string(n) + ".bad";
    std::error_code ec;
    fs::rename(utf8_path(target), utf8_path(moved_to), ec);
    return ec;
  }
};

ForwardState::ForwardState(std::string path, const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(path), clock)) {
  impl_->keep_aside = read_state_file(impl_->path, impl_->entries) == StateLoad::unusable;
}

ForwardState::~ForwardState() = default;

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
  return save();
}

void ForwardState::mark_forwarded_unsaved(const std::string& sha256, const std::string& filename,
                                          uint64_t size, bool had_report) {
  const std::string at = format_utc_state(impl_->clock.now());
  if (const auto d = parse_digest(sha256)) {
    impl_->entries.put(*d, sha256, filename, at, size, had_report);
    return;
  }
  impl_->entries.put_other(sha256, entry_value(filename, at, size, had_report));
}

bool ForwardState::save() {
  Impl& s = *impl_;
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
  if (auto failure = platform::replace_file_atomically_from(
          s.path, [&s](const platform::ByteSink& sink) { write_state_document(s.entries, sink); },
          set_aside_unusable)) {
    s.save_error = os_error_text(failure->error, failure->path);
    s.unsaved = true;
    forwarder_warning("failed to save forward state to %s: %s", s.path, s.save_error);
    return false;
  }
  s.unsaved = false;
  return true;
}

bool ForwardState::has_unsaved_changes() const { return impl_->unsaved; }

const std::string& ForwardState::save_error() const { return impl_->save_error; }

size_t ForwardState::count() const { return impl_->entries.count(); }

}  // namespace varnock
