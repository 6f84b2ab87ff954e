#include "forwarder/forward_state.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/times.h"
#include "forwarder/diagnostics.h"
#include "platform/files.h"

namespace varnock {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// Deeper documents than this are refused at load: the writer recurses once per level.
constexpr size_t kMaxDepth = 512;

std::string os_error_text(const std::error_code& ec, const std::string& path) {
  return ec.message() + ": " + py_repr_text(path);
}

bool is_version_one(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>() == STATE_SCHEMA_VERSION;
  if (v.is_number_unsigned()) return v.get<uint64_t>() == STATE_SCHEMA_VERSION;
  if (v.is_number_float()) return v.get<double>() == STATE_SCHEMA_VERSION;
  return false;
}

bool plain_ascii(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// append_json_string, quicker for the usual digests, names and times.
void append_string(std::string& out, std::string_view s) {
  if (!plain_ascii(s)) return append_json_string(out, s);
  out += '"';
  out += s;
  out += '"';
}

// An entry as json_pretty_crlf lays it out two levels deep. Flat objects (every entry this store
// writes) are written here; anything else goes through json_pretty_crlf, re-indented.
void append_entry(std::string& out, const json& entry) {
  const bool flat = entry.is_object() && !entry.empty() &&
                    std::none_of(entry.begin(), entry.end(),
                                 [](const json& v) { return v.is_structured() || v.is_binary(); });
  if (!flat) {
    const std::string text = json_pretty_crlf(entry);
    size_t from = 0;
    for (size_t at; (at = text.find("\r\n", from)) != std::string::npos; from = at + 2) {
      out.append(text, from, at + 2 - from);
      out += "    ";
    }
    out.append(text, from);
    return;
  }
  out += '{';
  bool first = true;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    out += first ? "\r\n      " : ",\r\n      ";
    first = false;
    append_string(out, it.key());
    out += ": ";
    const json& v = it.value();
    if (v.is_string()) {
      append_string(out, v.get_ref<const std::string&>());
    } else if (v.is_boolean()) {
      out += v.get<bool>() ? "true" : "false";
    } else if (v.is_null()) {
      out += "null";
    } else {
      out += v.dump();
    }
  }
  out += "\r\n    }";
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(utf8_path(path), ec));
}

bool is_real_folder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(utf8_path(path), ec));
}

}  // namespace

struct ForwardState::Impl {
  std::string path;
  const Clock& clock;
  // Hashed for lookups during selection. The file wants the digests sorted: `order` holds them
  // sorted as of the last save, `added` the ones inserted since (nodes never move).
  std::unordered_map<std::string, json> forwarded;
  using Item = std::pair<const std::string, json>;
  std::vector<const Item*> order;
  std::vector<const Item*> added;
  // The file at `path` held something this store could not use: keep it aside before the first
  // save replaces it.
  bool keep_aside = false;

  Impl(std::string p, const Clock& c) : path(std::move(p)), clock(c) {}

  void load();
  void fail_load(const std::string& error) {
    forwarder_warning("failed to load forward state from %s: %s", path, error);
    keep_aside = true;
  }
  void put(const std::string& digest, json entry) {
    auto [it, inserted] = forwarded.insert_or_assign(digest, std::move(entry));
    if (inserted) added.push_back(&*it);
  }
  std::string render();
  std::error_code move_aside(const std::string& target, std::string& moved_to);
};

void ForwardState::Impl::load() {
  const WholeFile file = read_whole_file(path);
  const std::error_code ec = file.error;
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
  if (ec) return fail_load(os_error_text(ec, path));
  if (file.byte_order_mark) return fail_load("unexpected UTF-8 byte order mark");
  const std::string& text = file.bytes;
  if (!is_valid_utf8(text)) return fail_load("text is not valid UTF-8");
  json root;
  try {
    root = json::parse(text);
  } catch (const json::exception& e) {
    return fail_load(json_error_text(e.what()));
  }
  if (json_nests_deeper_than(root, kMaxDepth)) return fail_load("JSON nested too deeply");
  if (!root.is_object()) return fail_load("state file root is not an object");
  const auto version = root.find("version");
  if (version == root.end() || !is_version_one(*version)) {
    forwarder_warning("forward state version mismatch (got %r, want %d) \u2014 starting fresh",
                      version == root.end() ? json(nullptr) : *version, STATE_SCHEMA_VERSION);
    keep_aside = true;
    return;
  }
  const auto entries = root.find("forwarded");
  if (entries == root.end()) return;
  if (entries->is_object()) {
    forwarded.reserve(entries->size());
    for (auto& [digest, entry] : entries->items()) put(digest, std::move(entry));
  } else if (!entries->is_null()) {
    keep_aside = true;
  }
}

// The layout of json_pretty_crlf over {"forwarded": ..., "version": 1}, written entry by entry
// so that the map need not be copied into a sorted JSON object.
std::string ForwardState::Impl::render() {
  auto by_text = [](const Item* a, const Item* b) { return a->first < b->first; };
  if (!added.empty()) {
    std::sort(added.begin(), added.end(), by_text);
    const auto middle = order.insert(order.end(), added.begin(), added.end());
    std::inplace_merge(order.begin(), middle, order.end(), by_text);
    added.clear();
  }
  std::string text = "{\r\n  \"forwarded\": ";
  text.reserve(order.size() * 220 + 64);
  if (order.empty()) {
    text += "{}";
  } else {
    text += '{';
    bool first = true;
    for (const Item* item : order) {
      text += first ? "\r\n    " : ",\r\n    ";
      first = false;
      append_string(text, item->first);
      text += ": ";
      append_entry(text, item->second);
    }
    text += "\r\n  }";
  }
  text += ",\r\n  \"version\": " + std::to_string(STATE_SCHEMA_VERSION) + "\r\n}";
  return text;
}

std::error_code ForwardState::Impl::move_aside(const std::string& target, std::string& moved_to) {
  const std::string base = target + "." + format_utc_compact(clock.now());
  moved_to = base + ".bad";
  for (int n = 2; path_exists(moved_to); ++n) moved_to = base + "-" + std::to_string(n) + ".bad";
  std::error_code ec;
  fs::rename(utf8_path(target), utf8_path(moved_to), ec);
  return ec;
}

ForwardState::ForwardState(std::string path, const Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(path), clock)) {
  impl_->load();
}

ForwardState::~ForwardState() = default;

const std::string& ForwardState::path() const { return impl_->path; }

bool ForwardState::is_forwarded(const std::string& sha256) const {
  return impl_->forwarded.find(sha256) != impl_->forwarded.end();
}

std::optional<bool> ForwardState::status(const std::string& sha256) const {
  const auto it = impl_->forwarded.find(sha256);
  if (it == impl_->forwarded.end()) return std::nullopt;
  // Entries that are not objects only come from hand edits; they count as complete.
  const json& entry = it->second;
  if (!entry.is_object()) return true;
  const auto had_report = entry.find("had_report");
  if (had_report == entry.end()) return true;
  return json_truthy(*had_report);
}

void ForwardState::mark_forwarded(const std::string& sha256, const std::string& filename,
                                  uint64_t size, bool had_report) {
  mark_forwarded_unsaved(sha256, filename, size, had_report);
  save();
}

void ForwardState::mark_forwarded_unsaved(const std::string& sha256, const std::string& filename,
                                          uint64_t size, bool had_report) {
  json entry = json::object();
  entry["filename"] = filename;
  entry["forwarded_at"] = format_utc_state(impl_->clock.now());
  entry["had_report"] = had_report;
  entry["size"] = size;
  impl_->put(sha256, std::move(entry));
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
  if (auto failure = platform::replace_file_atomically(s.path, s.render(), set_aside_unusable)) {
    forwarder_warning("failed to save forward state to %s: %s", s.path,
                      os_error_text(failure->error, failure->path));
    return false;
  }
  return true;
}

size_t ForwardState::count() const { return impl_->forwarded.size(); }

}  // namespace varnock
