/*
 * Reads and writes the forward state file, both in streaming form. read_state_file makes two
 * passes: a first pass over raw chunks records the size and SHA-256 and checks for UTF-8 without a
 * byte order mark, and a second feeds a JsonPullReader into StateReader. StateReader puts each
 * entry that has a parseable digest key and exactly the four expected members of the expected
 * types into the compact table. It keeps any other member of "forwarded" as a RawValue in
 * entries.other, so that it can be written back as read. write_state_document merges both sorts of
 * entries in key order and hands the text to a sink in pieces of about 1 MiB. A failed read
 * returns Missing, Unreadable or Unusable, with entries left empty in the last two cases.
 */
#include "forwarder/state_file.h"

#include <charconv>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/json_text.h"
#include "core/message_quotes.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "forwarder/diagnostics.h"
#include "platform/digest.h"
#include "settings/settings_table.h"

namespace varnock {
namespace {

// The file is written in pieces of about this size, never held whole in memory.
constexpr size_t kWritePiece = 1 << 20;
// The first pass reads 64 KiB at a time.
constexpr size_t kReadChunk = 1 << 16;

using Token = JsonPullReader::Token;

// True when no byte needs escaping: printable ASCII other than the quote and the backslash. An
// empty string passes and is written as "".
bool plain_ascii(std::string_view s) {
  for (const char c : s) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// append_state_string, quicker for the usual digests, names and times.
void append_string(std::string& out, std::string_view s) {
  // Anything with control, non-ASCII, quote or backslash bytes goes through the full escaping
  // routine.
  if (!plain_ascii(s)) return append_state_string(out, s);
  out += '"';
  out += s;
  out += '"';
}

// A number in plain decimal that fits 64 bits, which the table holds as a number.
std::optional<uint64_t> plain_size(const std::string& text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end || text.empty() || text[0] == '-') return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return v;
}

// What the version warning shows: the value as a parsed document would hold it.
nlohmann::json to_json(const RawValue& v) {
  switch (v.kind) {
    case RawValue::Kind::Null:
      return nullptr;
    case RawValue::Kind::Boolean:
      return v.flag;
    case RawValue::Kind::Number: {
      int64_t i = 0;
      const char* end = v.text.data() + v.text.size();
      const auto [ptr, ec] = std::from_chars(v.text.data(), end, i);
      if (ec == std::errc() && ptr == end) return i;
      return v.number_value();
    }
    case RawValue::Kind::String:
      return v.text;
    case RawValue::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const RawValue& item : v.items) out.push_back(to_json(item));
      return out;
    }
    case RawValue::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (size_t i = 0; i < v.keys.size(); ++i) out[v.keys[i]] = to_json(v.items[i]);
      return out;
    }
  }
  return nullptr;
}

// Reads the document's tokens into the entries: entries of the usual shape go straight into the
// table, anything else is kept as read.
class StateReader {
 public:
  StateReader(JsonPullReader& json, StateEntries& entries) : json_(json), entries_(entries) {}

  // Set when the root is valid JSON of another kind; read() still returns true so the caller can
  // tell this apart from a parse error.
  bool root_not_object = false;
  bool forwarded_unusable = false;  // "forwarded" neither an object nor null
  // The raw value of the last "version" member, left unchecked here.
  std::optional<RawValue> version;

  bool read() {
    Token t = json_.next();
    if (t != Token::BeginObject) {
      // Valid JSON of another kind is told apart from text that is not JSON.
      if (!json_.skip_value(t)) return false;
      root_not_object = true;
      // Anything after the single root value makes the read fail.
      return json_.next() == Token::End;
    }
    for (;;) {
      t = json_.next();
      if (t == Token::EndObject) break;
      if (t != Token::Key) return false;
      const std::string name = std::move(json_.text());
      t = json_.next();
      if (name == "forwarded") {
        // A repeated member counts with its last value.
        entries_.clear();
        // A null "forwarded" yields no entries and no flag; an array, string or number is skipped
        // and flagged.
        forwarded_unusable = t != Token::BeginObject && t != Token::NullValue;
        if (t == Token::BeginObject ? !read_entries() : !json_.skip_value(t)) return false;
      } else if (name == "version") {
        RawValue v;
        if (!json_.read_value(t, v)) return false;
        version = std::move(v);
      } else if (!json_.skip_value(t)) {
        return false;
      }
    }
    return json_.next() == Token::End;
  }

 private:
  // One bit per usual member seen; KAll means all four.
  enum : unsigned { KName = 1, KTime = 2, KHadReport = 4, KSize = 8, KAll = 15 };

  // Object values are parsed field by field; any other value is stored as read under its key.
  bool read_entries() {
    for (;;) {
      Token t = json_.next();
      if (t == Token::EndObject) return true;
      if (t != Token::Key) return false;
      // Kept in a member because read_entry needs the key to file the entry.
      key_ = std::move(json_.text());
      t = json_.next();
      if (t == Token::BeginObject) {
        if (!read_entry()) return false;
      } else {
        RawValue v;
        if (!json_.read_value(t, v)) return false;
        entries_.put_other(key_, std::move(v));
      }
    }
  }

  // One entry object, its opening brace read.
  bool read_entry() {
    // `have` records which usual members were read; once `odd` is set, every later member of this
    // entry is stored raw.
    unsigned have = 0;
    bool odd = false;
    RawValue odd_entry;
    // Moves the usual members already read into the raw entry in a fixed order (filename,
    // forwarded_at, had_report, size), whatever their order in the file. Members read afterwards
    // follow in file order.
    auto make_odd = [&] {
      odd = true;
      odd_entry.kind = RawValue::Kind::Object;
      auto add = [&](const char* k, RawValue v) {
        odd_entry.keys.emplace_back(k);
        odd_entry.items.push_back(std::move(v));
      };
      if (have & KName) add("filename", RawValue::string(name_));
      if (have & KTime) add("forwarded_at", RawValue::string(time_));
      if (have & KHadReport) add("had_report", RawValue::boolean(had_report_));
      if (have & KSize) add("size", RawValue::number(size_));
    };
    for (;;) {
      Token t = json_.next();
      if (t == Token::EndObject) break;
      if (t != Token::Key) return false;
      member_ = std::move(json_.text());
      t = json_.next();
      if (!odd) {
        // A repeated usual member overwrites the earlier value, so the last one counts.
        if (t == Token::String && (member_ == "filename" || member_ == "forwarded_at")) {
          (member_ == "filename" ? name_ : time_) = std::move(json_.text());
          have |= member_ == "filename" ? KName : KTime;
          continue;
        }
        if ((t == Token::TrueValue || t == Token::FalseValue) && member_ == "had_report") {
          had_report_ = t == Token::TrueValue;
          have |= KHadReport;
          continue;
        }
        if (t == Token::Number && member_ == "size") {
          if (const auto size = plain_size(json_.text())) {
            size_ = *size;
            have |= KSize;
            continue;
          }
        }
        // Any other member, a usual name with the wrong type, or a size that is not plain decimal
        // makes the entry odd.
        make_odd();
      }
      odd_entry.keys.push_back(std::move(member_));
      odd_entry.items.emplace_back();
      if (!json_.read_value(t, odd_entry.items.back())) return false;
    }
    // Only an entry with all four members and a key that parse_digest accepts reaches the table.
    // An entry lacking "size", for example, is kept raw with the members it has.
    if (!odd && have == KAll) {
      if (const auto d = parse_digest(key_)) {
        entries_.put(*d, key_, name_, time_, size_, had_report_);
        return true;
      }
    }
    // Values in name_ and the other fields carry over from earlier entries, but make_odd copies
    // only those whose bit is set.
    if (!odd) make_odd();
    entries_.put_other(key_, std::move(odd_entry));
    return true;
  }

  JsonPullReader& json_;
  StateEntries& entries_;
  std::string key_, member_;
  std::string name_, time_;
  bool had_report_ = false;
  uint64_t size_ = 0;
};

std::string os_error_text(const std::error_code& ec, const std::string& path) {
  return ec.message() + ": " + quoted_as_typed(path);
}

StateLoad unusable(const std::string& path, const std::string& error) {
  forwarder_warning("failed to load forward state from %s: %s", path, error);
  return StateLoad::Unusable;
}

// Unlike unusable, this also records the error text in the facts for the caller.
StateLoad unreadable(const std::string& path, const std::string& error, StateFileFacts& facts) {
  forwarder_warning("failed to load forward state from %s: %s", path, error);
  facts.unreadable = error;
  return StateLoad::Unreadable;
}

}  // namespace

std::string state_read_error_text(const std::error_code& ec, const std::string& path) {
  // This error code is reported as the path not being a regular file.
  if (ec == std::errc::not_supported) return "not a regular file: " + quoted_as_typed(path);
  return os_error_text(ec, path);
}

StateLoad read_state_file(const std::string& path, StateEntries& entries,
                          StateFileFacts* facts_out) {
  StateFileFacts facts_here;
  // The local facts let callers pass null while the code below always writes somewhere.
  StateFileFacts& facts = facts_out ? *facts_out : facts_here;
  // First pass: the text must be UTF-8 without a byte order mark, checked piece by piece.
  Utf8Check utf8;
  Sha256 digest;
  std::string head;
  uint64_t bytes = 0;
  const std::error_code ec =
      platform::read_file_chunks(path, kReadChunk, [&](const char* data, size_t n) {
        // Gathers the first three bytes across chunks, even when the first chunk is shorter.
        if (head.size() < 3) head.append(data, std::min<size_t>(n, 3 - head.size()));
        utf8.feed({data, n});
        digest.update(data, n);
        bytes += n;
      });
  // not_a_directory (a path component is a regular file) is treated as a missing file.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    return StateLoad::Missing;
  }
  // A file that cannot be read may still hold every entry: it is not replaced.
  if (ec) return unreadable(path, state_read_error_text(ec, path), facts);
  // Size and digest are recorded before the content checks, so an unusable file still reports
  // them; an unreadable one does not.
  facts.bytes = bytes;
  facts.sha256 = digest.hex_digest();
  if (head == "\xEF\xBB\xBF") return unusable(path, "unexpected UTF-8 byte order mark");
  if (!utf8.valid()) return unusable(path, "text is not valid UTF-8");

  // Second pass: parse as a stream of tokens, so no document tree is ever built.
  std::ifstream in(utf8_path(path), std::ios::binary);
  if (!in)
    return unreadable(path, "cannot open the file again to read it: " + quoted_as_typed(path),
                      facts);
  // A usual entry takes about 220 bytes in the file, 55 of them its two texts.
  entries.table.reserve(static_cast<size_t>(bytes / 160), static_cast<size_t>(bytes / 3));
  JsonPullReader json(
      [&in](char* to, size_t n) {
        in.read(to, static_cast<std::streamsize>(n));
        // gcount is 0 at the end of the file, which ends the stream for the reader.
        return static_cast<size_t>(in.gcount());
      },
      kMaxConfigDepth);
  StateReader reader(json, entries);
  if (!reader.read()) {
    entries.clear();
    // Entries from a partial parse are discarded so the caller never sees half a file.
    return unusable(path, json.error().empty() ? std::string("parse error") : json.error());
  }
  if (reader.root_not_object) {
    entries.clear();
    return unusable(path, "state file root is not an object");
  }
  const bool version_one = reader.version && reader.version->kind == RawValue::Kind::Number &&
                           reader.version->number_value() == kStateSchemaVersion;
  // A missing version, a string "1" or any other number all fall here; the warning shows the value
  // converted by to_json, or null when absent.
  if (!version_one) {
    entries.clear();
    forwarder_warning("forward state version mismatch (got %r, want %d) \u2014 starting fresh",
                      reader.version ? to_json(*reader.version) : nlohmann::json(nullptr),
                      kStateSchemaVersion);
    return StateLoad::Unusable;
  }
  // Checked after the version, so a wrong version is the one reported when both apply.
  if (reader.forwarded_unusable) {
    entries.clear();
    return StateLoad::Unusable;
  }
  return StateLoad::Loaded;
}

void append_state_entry(std::string& out, const std::string& key, const RawValue& entry) {
  append_string(out, key);
  out += ": ";
  append_state_value(out, entry, 2);
}

// Merges the table (in digest order) with the other entries (in key order), entry by entry.
void write_state_document(StateEntries& entries, const platform::ByteSink& sink) {
  entries.sort();
  const auto& table = entries.table;
  std::string text = "{\r\n  \"forwarded\": ";
  text.reserve(kWritePiece + 4096);
  // An empty state writes "forwarded": {} with no inner lines.
  if (entries.count() == 0) {
    text += "{}";
  } else {
    text += '{';
    bool first = true;
    // Writes the separator for the next member and flushes once the buffer reaches kWritePiece.
    // Each piece therefore ends between members and exceeds the size by at most one member, which
    // the extra 4096 reserved bytes cover in the usual case.
    auto next_member = [&] {
      text += first ? "\r\n    " : ",\r\n    ";
      first = false;
      if (text.size() >= kWritePiece) {
        sink(text);
        text.clear();
      }
    };
    std::string hex;
    auto odd = entries.other.begin();
    for (const uint32_t index : entries.order) {
      const CompactEntry& e = table.entries()[index];
      if (e.removed) continue;
      hex.clear();
      append_lower_hex(hex, e.digest);
      for (; odd != entries.other.end() && odd->first < hex; ++odd) {
        next_member();
        append_state_entry(text, odd->first, odd->second);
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
      // 24 characters hold any uint64 value, which has at most 20 digits.
      const auto end = std::to_chars(digits, digits + sizeof digits, e.size).ptr;
      text.append(digits, end);
      text += "\r\n    }";
    }
    for (; odd != entries.other.end(); ++odd) {
      next_member();
      append_state_entry(text, odd->first, odd->second);
    }
    text += "\r\n  }";
  }
  // No line break after the closing brace.
  text += ",\r\n  \"version\": " + std::to_string(kStateSchemaVersion) + "\r\n}";
  // The last call always happens and carries at least the document's tail.
  sink(text);
}

}  // namespace varnock
