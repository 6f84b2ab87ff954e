#include "forwarder/forward_state.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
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
// The file is written in pieces of about this size, never held whole in memory.
constexpr size_t kWritePiece = 1 << 20;
constexpr size_t kReadChunk = 1 << 16;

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

// An entry as json_pretty_crlf lays it out two levels deep. Flat objects are written here;
// anything else goes through json_pretty_crlf, re-indented.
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

// ---- Digests as 32 bytes ----------------------------------------------------------------------

using Digest = std::array<unsigned char, 32>;

// Lower-case hexadecimal digits to their values, everything else to 0xFF.
constexpr std::array<unsigned char, 256> kHexValues = [] {
  std::array<unsigned char, 256> t{};
  t.fill(0xFF);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 6; ++i) t['a' + i] = static_cast<unsigned char>(10 + i);
  return t;
}();

// Only the form sha256_of_file produces (64 lower-case hexadecimal digits) is held compactly;
// any other key keeps its text.
std::optional<Digest> parse_digest(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Digest d;
  unsigned bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned hi = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const unsigned lo = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= hi | lo;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  if (bad & 0xF0) return std::nullopt;
  return d;
}

void append_hex(std::string& out, const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const unsigned char b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
}

// Mixes all 32 bytes: keys of a hand-made file need not be random.
uint64_t digest_hash(const Digest& d) {
  uint64_t w[4];
  std::memcpy(w, d.data(), sizeof w);
  uint64_t h = w[0] ^ (w[1] * 0x9E3779B97F4A7C15ull) ^ (w[2] * 0xC2B2AE3D27D4EB4Full) ^
               (w[3] * 0x165667B19E3779F9ull);
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

bool same_digest(const Digest& a, const Digest& b) {
  uint64_t x[4], y[4];
  std::memcpy(x, a.data(), sizeof x);
  std::memcpy(y, b.data(), sizeof y);
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

// ---- The entries the store writes, held compactly ---------------------------------------------

struct CompactEntry {
  Digest digest;
  uint64_t size;
  uint64_t text_at;  // file name, then the time text, in the table's text store
  uint32_t name_len;
  uint32_t time_len;
  bool had_report;
  bool removed;  // replaced by an entry of another shape (hand-edited files only)
};

// Digest -> entry, open addressing over indices into `entries`. Texts live back to back in one
// string; a replaced entry's old texts stay there unused (promotions only, rare).
class EntryTable {
 public:
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

  size_t live() const { return live_; }
  const std::vector<CompactEntry>& entries() const { return entries_; }
  std::string_view name(const CompactEntry& e) const {
    return std::string_view(text_).substr(e.text_at, e.name_len);
  }
  std::string_view time(const CompactEntry& e) const {
    return std::string_view(text_).substr(e.text_at + e.name_len, e.time_len);
  }

  const CompactEntry* find(const Digest& d) const {
    const uint32_t i = find_index(d);
    return i == kNone || entries_[i].removed ? nullptr : &entries_[i];
  }

  // The index of the entry when it is new, kNone when an existing one was replaced.
  uint32_t put(const Digest& d, std::string_view name, std::string_view time, uint64_t size,
               bool had_report) {
    if (name.size() > std::numeric_limits<uint32_t>::max() ||
        time.size() > std::numeric_limits<uint32_t>::max()) {
      throw std::length_error("forward state entry text too long");
    }
    CompactEntry e{d,
                   size,
                   text_.size(),
                   static_cast<uint32_t>(name.size()),
                   static_cast<uint32_t>(time.size()),
                   had_report,
                   false};
    text_.append(name);
    text_.append(time);
    const uint32_t existing = find_index(d);
    if (existing != kNone) {
      if (entries_[existing].removed) ++live_;
      entries_[existing] = e;
      return kNone;
    }
    if (entries_.size() >= kNone - 1) throw std::length_error("forward state too large");
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    entries_.push_back(e);
    const auto index = static_cast<uint32_t>(entries_.size() - 1);
    insert_slot(index);
    ++live_;
    return index;
  }

  void remove(const Digest& d) {
    const uint32_t i = find_index(d);
    if (i != kNone && !entries_[i].removed) {
      entries_[i].removed = true;
      --live_;
    }
  }

  void clear() { *this = EntryTable(); }

  // Room for about this many entries and bytes of text. Room never written to costs address
  // space only, so a generous guess is cheaper than growing (which copies and briefly doubles).
  void reserve(size_t entries, size_t text_bytes) {
    entries_.reserve(std::min<size_t>(entries, kNone - 1));
    text_.reserve(text_bytes);
    size_t slots = 16;
    while (slots < entries * 2) slots *= 2;
    if (slots > slots_.size()) {
      slots_.assign(slots, kNone);
      for (uint32_t i = 0; i < entries_.size(); ++i) insert_slot(i);
    }
  }

 private:
  uint32_t find_index(const Digest& d) const {
    if (slots_.empty()) return kNone;
    const size_t mask = slots_.size() - 1;
    for (size_t at = digest_hash(d) & mask;; at = (at + 1) & mask) {
      const uint32_t i = slots_[at];
      if (i == kNone) return kNone;
      if (same_digest(entries_[i].digest, d)) return i;
    }
  }
  void insert_slot(uint32_t index) {
    const size_t mask = slots_.size() - 1;
    size_t at = digest_hash(entries_[index].digest) & mask;
    while (slots_[at] != kNone) at = (at + 1) & mask;
    slots_[at] = index;
  }
  void grow() {
    slots_.assign(std::max<size_t>(16, slots_.size() * 2), kNone);
    for (uint32_t i = 0; i < entries_.size(); ++i) insert_slot(i);
  }

  std::vector<CompactEntry> entries_;
  std::vector<uint32_t> slots_;
  std::string text_;
  size_t live_ = 0;
};

// ---- Streaming load ---------------------------------------------------------------------------

// Checks UTF-8 piece by piece, sequences split across pieces included.
class Utf8Check {
 public:
  void feed(const char* data, size_t n) {
    for (size_t i = 0; i < n && ok_; ++i) {
      const auto b = static_cast<unsigned char>(data[i]);
      if (need_ == 0) {
        if (b < 0x80) continue;
        if (b >= 0xC2 && b <= 0xDF) {
          expect(1, 0x80, 0xBF);
        } else if (b == 0xE0) {
          expect(2, 0xA0, 0xBF);
        } else if (b == 0xED) {
          expect(2, 0x80, 0x9F);
        } else if (b >= 0xE1 && b <= 0xEF) {
          expect(2, 0x80, 0xBF);
        } else if (b == 0xF0) {
          expect(3, 0x90, 0xBF);
        } else if (b >= 0xF1 && b <= 0xF3) {
          expect(3, 0x80, 0xBF);
        } else if (b == 0xF4) {
          expect(3, 0x80, 0x8F);
        } else {
          ok_ = false;
        }
      } else if (b < low_ || b > high_) {
        ok_ = false;
      } else {
        --need_;
        low_ = 0x80;
        high_ = 0xBF;
      }
    }
  }
  bool valid() const { return ok_ && need_ == 0; }

 private:
  void expect(int need, unsigned char low, unsigned char high) {
    need_ = need;
    low_ = low;
    high_ = high;
  }
  int need_ = 0;
  unsigned char low_ = 0x80, high_ = 0xBF;
  bool ok_ = true;
};

// Builds one JSON value from parser events (hand-edited parts of the file only).
class JsonBuilder {
 public:
  // True when `v` completes the value.
  bool scalar(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    place(std::move(v));
    return false;
  }
  void open(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      stack_.push_back(&root_);
    } else {
      stack_.push_back(place(std::move(v)));
    }
  }
  // True when this closes the value.
  bool close() {
    stack_.pop_back();
    return stack_.empty();
  }
  void key(const std::string& k) { key_ = k; }
  json take() { return std::move(root_); }

 private:
  json* place(json v) {
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    json& slot = top[key_];  // a repeated key takes its last value, as a parsed document does
    slot = std::move(v);
    return &slot;
  }
  json root_;
  std::vector<json*> stack_;
  std::string key_;
};

}  // namespace

struct ForwardState::Impl {
  std::string path;
  const Clock& clock;
  EntryTable table;
  // Entries of any other shape or key, as read (hand edits), and entries under keys that are
  // not digests.
  std::map<std::string, json> other;
  // The file wants the digests sorted: `order` holds the table's indices sorted as of the last
  // save, `added` those inserted since.
  std::vector<uint32_t> order;
  std::vector<uint32_t> added;
  // The file at `path` held something this store could not use: keep it aside before the first
  // save replaces it.
  bool keep_aside = false;
  bool unsaved = false;
  std::string save_error;

  Impl(std::string p, const Clock& c) : path(std::move(p)), clock(c) {}

  void load();
  void fail_load(const std::string& error) {
    forwarder_warning("failed to load forward state from %s: %s", path, error);
    keep_aside = true;
  }
  void put(const Digest& d, std::string_view key, std::string_view name, std::string_view time,
           uint64_t size, bool had_report) {
    if (!other.empty()) other.erase(std::string(key));
    const uint32_t index = table.put(d, name, time, size, had_report);
    if (index != EntryTable::kNone) added.push_back(index);
  }
  void put_other(const std::string& key, json entry) {
    if (const auto d = parse_digest(key)) table.remove(*d);
    other.insert_or_assign(key, std::move(entry));
  }
  void clear() {
    table.clear();
    other.clear();
    order.clear();
    added.clear();
  }
  void render(const platform::ByteSink& sink);
  std::error_code move_aside(const std::string& target, std::string& moved_to);
};

namespace {

// Parser events to entries, without building the document: entries of the usual shape go
// straight into the table.
template <typename Store>
class StateReader {
 public:
  explicit StateReader(Store& store) : store_(store) {}

  bool root_not_object = false;
  bool too_deep = false;
  bool forwarded_unusable = false;  // "forwarded" neither an object nor null
  std::optional<json> version;
  std::string error;

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool b) {
    if (plain_entry() && member_ == "had_report") {
      had_report_ = b;
      have_ |= kHadReport;
      return true;
    }
    return scalar(json(b));
  }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) {
    if (plain_entry() && member_ == "size") {
      size_ = v;
      have_ |= kSize;
      return true;
    }
    return scalar(json(v));
  }
  bool number_float(json::number_float_t v, const std::string&) { return scalar(json(v)); }
  bool string(std::string& s) {
    if (plain_entry()) {
      if (member_ == "filename") {
        name_.assign(s);
        have_ |= kName;
        return true;
      }
      if (member_ == "forwarded_at") {
        time_.assign(s);
        have_ |= kTime;
        return true;
      }
    }
    return scalar(json(std::move(s)));
  }
  bool binary(json::binary_t&) { return true; }
  bool start_object(size_t) { return open(true); }
  bool start_array(size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    if (too_deep || skip_ > 0) return true;
    if (capture_ != Capture::none) {
      builder_.key(k);
      return true;
    }
    switch (where_) {
      case Where::root:
        root_key_.assign(k);
        break;
      case Where::entries:
        digest_key_.assign(k);
        break;
      case Where::entry:
        member_.assign(k);
        break;
      default:
        break;
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    if (error.starts_with("[json.exception.")) error.erase(0, error.find(']') + 2);
    return false;
  }

 private:
  enum class Where { start, root, entries, entry, ignore };
  enum class Capture { none, version, entry, member };
  enum : unsigned { kName = 1, kTime = 2, kHadReport = 4, kSize = 8, kAll = 15 };

  bool plain_entry() const {
    return where_ == Where::entry && capture_ == Capture::none && skip_ == 0 && !too_deep && !odd_;
  }

  bool scalar(json v) {
    if (too_deep || skip_ > 0) return true;
    if (capture_ != Capture::none) {
      if (builder_.scalar(std::move(v))) finish_capture();
      return true;
    }
    switch (where_) {
      case Where::start:
        root_not_object = true;
        where_ = Where::ignore;
        break;
      case Where::root:
        if (root_key_ == "forwarded") {
          store_.clear();
          forwarded_unusable = !v.is_null();
        } else if (root_key_ == "version") {
          version = std::move(v);
        }
        break;
      case Where::entries:
        store_.put_other(digest_key_, std::move(v));
        break;
      case Where::entry:
        make_odd();
        odd_entry_[member_] = std::move(v);
        break;
      case Where::ignore:
        break;
    }
    return true;
  }

  bool open(bool object) {
    if (++depth_ > kMaxDepth) too_deep = true;
    if (too_deep) return true;
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    json empty = object ? json::object() : json::array();
    if (capture_ != Capture::none) {
      builder_.open(std::move(empty));
      return true;
    }
    switch (where_) {
      case Where::start:
        if (object) {
          where_ = Where::root;
        } else {
          root_not_object = true;
          where_ = Where::ignore;
        }
        break;
      case Where::root:
        if (root_key_ == "forwarded") {
          store_.clear();
          forwarded_unusable = !object;
          if (object) {
            where_ = Where::entries;
          } else {
            skip_ = 1;
          }
        } else if (root_key_ == "version") {
          begin_capture(Capture::version, std::move(empty));
        } else {
          skip_ = 1;
        }
        break;
      case Where::entries:
        if (object) {
          where_ = Where::entry;
          have_ = 0;
          odd_ = false;
        } else {
          begin_capture(Capture::entry, std::move(empty));
        }
        break;
      case Where::entry:
        make_odd();
        begin_capture(Capture::member, std::move(empty));
        break;
      case Where::ignore:
        break;
    }
    return true;
  }

  bool close() {
    --depth_;
    if (too_deep) return true;
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (capture_ != Capture::none) {
      if (builder_.close()) finish_capture();
      return true;
    }
    switch (where_) {
      case Where::root:
        where_ = Where::ignore;
        break;
      case Where::entries:
        where_ = Where::root;
        break;
      case Where::entry:
        finish_entry();
        where_ = Where::entries;
        break;
      default:
        break;
    }
    return true;
  }

  void begin_capture(Capture what, json container) {
    capture_ = what;
    builder_ = JsonBuilder();
    builder_.open(std::move(container));
  }

  void finish_capture() {
    const Capture what = capture_;
    capture_ = Capture::none;
    json value = builder_.take();
    switch (what) {
      case Capture::version:
        version = std::move(value);
        break;
      case Capture::entry:
        store_.put_other(digest_key_, std::move(value));
        break;
      case Capture::member:
        odd_entry_[member_] = std::move(value);
        break;
      case Capture::none:
        break;
    }
  }

  // The entry is not of the usual shape: from here on it is built as a JSON object.
  void make_odd() {
    if (odd_) return;
    odd_ = true;
    odd_entry_ = json::object();
    if (have_ & kName) odd_entry_["filename"] = name_;
    if (have_ & kTime) odd_entry_["forwarded_at"] = time_;
    if (have_ & kHadReport) odd_entry_["had_report"] = had_report_;
    if (have_ & kSize) odd_entry_["size"] = size_;
  }

  void finish_entry() {
    if (!odd_ && have_ == kAll) {
      if (const auto d = parse_digest(digest_key_)) {
        store_.put(*d, digest_key_, name_, time_, size_, had_report_);
        return;
      }
    }
    make_odd();
    store_.put_other(digest_key_, std::move(odd_entry_));
  }

  Store& store_;
  Where where_ = Where::start;
  Capture capture_ = Capture::none;
  JsonBuilder builder_;
  size_t depth_ = 0;
  size_t skip_ = 0;  // open containers of a value that is not kept
  std::string root_key_, digest_key_, member_;
  // The entry being read.
  unsigned have_ = 0;
  bool odd_ = false;
  std::string name_, time_;
  bool had_report_ = false;
  uint64_t size_ = 0;
  json odd_entry_;
};

}  // namespace

void ForwardState::Impl::load() {
  // First pass: the text must be UTF-8 without a byte order mark, checked piece by piece.
  Utf8Check utf8;
  std::string head;
  uint64_t bytes = 0;
  const std::error_code ec =
      platform::read_file_chunks(path, kReadChunk, [&](const char* data, size_t n) {
        if (head.size() < 3) head.append(data, std::min<size_t>(n, 3 - head.size()));
        utf8.feed(data, n);
        bytes += n;
      });
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return;
  if (ec) return fail_load(os_error_text(ec, path));
  if (head == "\xEF\xBB\xBF") return fail_load("unexpected UTF-8 byte order mark");
  if (!utf8.valid()) return fail_load("text is not valid UTF-8");

  // Second pass: parse as a stream of events, so no document tree is ever built.
  std::vector<char> buffer(kReadChunk);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  in.open(utf8_path(path), std::ios::binary);
  if (!in) return fail_load("cannot open the file again to read it");
  // A usual entry takes about 220 bytes in the file, 55 of them its two texts.
  table.reserve(static_cast<size_t>(bytes / 160), static_cast<size_t>(bytes / 3));
  StateReader<Impl> reader(*this);
  const bool parsed = json::sax_parse(in, &reader);
  if (!parsed) {
    clear();
    return fail_load(reader.error.empty() ? std::string("parse error") : reader.error);
  }
  if (reader.too_deep) {
    clear();
    return fail_load("JSON nested too deeply");
  }
  if (reader.root_not_object) {
    clear();
    return fail_load("state file root is not an object");
  }
  if (!reader.version || !is_version_one(*reader.version)) {
    clear();
    forwarder_warning("forward state version mismatch (got %r, want %d) \u2014 starting fresh",
                      reader.version ? *reader.version : json(nullptr), STATE_SCHEMA_VERSION);
    keep_aside = true;
    return;
  }
  if (reader.forwarded_unusable) {
    clear();
    keep_aside = true;
  }
}

// The layout of json_pretty_crlf over {"forwarded": ..., "version": 1}, written entry by entry
// in pieces, merging the table (in digest order) with the other entries (in key order).
void ForwardState::Impl::render(const platform::ByteSink& sink) {
  const auto& entries = table.entries();
  auto by_digest = [&](uint32_t a, uint32_t b) { return entries[a].digest < entries[b].digest; };
  if (!added.empty()) {
    std::sort(added.begin(), added.end(), by_digest);
    const auto middle = order.insert(order.end(), added.begin(), added.end());
    std::inplace_merge(order.begin(), middle, order.end(), by_digest);
    added.clear();
  }
  std::string text = "{\r\n  \"forwarded\": ";
  text.reserve(kWritePiece + 4096);
  if (table.live() == 0 && other.empty()) {
    text += "{}";
  } else {
    text += '{';
    bool first = true;
    auto next_member = [&] {
      text += first ? "\r\n    " : ",\r\n    ";
      first = false;
      if (text.size() >= kWritePiece) {
        sink(text);
        text.clear();
      }
    };
    std::string hex;
    auto odd = other.begin();
    for (const uint32_t index : order) {
      const CompactEntry& e = entries[index];
      if (e.removed) continue;
      hex.clear();
      append_hex(hex, e.digest);
      for (; odd != other.end() && odd->first < hex; ++odd) {
        next_member();
        append_string(text, odd->first);
        text += ": ";
        append_entry(text, odd->second);
      }
      next_member();
      text += '"';
      text += hex;
      text += "\": {\r\n      \"filename\": ";
      append_string(text, table.name(e));
      text += ",\r\n      \"forwarded_at\": ";
      append_string(text, table.time(e));
      text += e.had_report ? ",\r\n      \"had_report\": true,\r\n      \"size\": "
                           : ",\r\n      \"had_report\": false,\r\n      \"size\": ";
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, e.size).ptr;
      text.append(digits, end);
      text += "\r\n    }";
    }
    for (; odd != other.end(); ++odd) {
      next_member();
      append_string(text, odd->first);
      text += ": ";
      append_entry(text, odd->second);
    }
    text += "\r\n  }";
  }
  text += ",\r\n  \"version\": " + std::to_string(STATE_SCHEMA_VERSION) + "\r\n}";
  sink(text);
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
  return status(sha256).has_value();
}

std::optional<bool> ForwardState::status(const std::string& sha256) const {
  if (const auto d = parse_digest(sha256)) {
    if (const CompactEntry* e = impl_->table.find(*d)) return e->had_report;
  }
  if (impl_->other.empty()) return std::nullopt;
  const auto it = impl_->other.find(sha256);
  if (it == impl_->other.end()) return std::nullopt;
  // Entries that are not objects only come from hand edits; they count as complete.
  const json& entry = it->second;
  if (!entry.is_object()) return true;
  const auto had_report = entry.find("had_report");
  if (had_report == entry.end()) return true;
  return json_truthy(*had_report);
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
    impl_->put(*d, sha256, filename, at, size, had_report);
    return;
  }
  impl_->put_other(sha256, json{{"filename", filename},
                                {"forwarded_at", at},
                                {"had_report", had_report},
                                {"size", size}});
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
          s.path, [&s](const platform::ByteSink& sink) { s.render(sink); }, set_aside_unusable)) {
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

size_t ForwardState::count() const { return impl_->table.live() + impl_->other.size(); }

}  // namespace varnock
