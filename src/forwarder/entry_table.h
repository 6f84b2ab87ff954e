#pragma once
// The in-memory table of the forward state's usual entries: the digest as 32 bytes, the file name
// and time texts back to back in one string, the size and the flag; about 130 bytes per entry.
// Open addressing by digest. One thread at a time.
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "forwarder/state_json.h"

namespace varnock {

using Digest = std::array<unsigned char, 32>;

// Only the form sha256_of_file produces (64 lower-case hexadecimal digits) is held compactly;
// any other key keeps its text.
std::optional<Digest> parse_digest(std::string_view text);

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
  const CompactEntry* find(const Digest& d) const;
  // The index of the entry when it is new, kNone when an existing one was replaced.
  uint32_t put(const Digest& d, std::string_view name, std::string_view time, uint64_t size,
               bool had_report);
  void remove(const Digest& d);
  void clear() { *this = EntryTable(); }
  // Room for about this many entries and bytes of text. Room never written to costs address
  // space only, so a generous guess is cheaper than growing (which copies and briefly doubles).
  void reserve(size_t entries, size_t text_bytes);

 private:
  uint32_t find_index(const Digest& d) const;
  void insert_slot(uint32_t index);
  void grow();

  std::vector<CompactEntry> entries_;
  std::vector<uint32_t> slots_;
  std::string text_;
  size_t live_ = 0;
};

// Every entry of a store: the usual ones in the table, any other shape or key (hand edits) as
// read. The file wants the digests sorted: `order` holds the table's indices sorted as of the
// last write, `added` those inserted since.
struct StateEntries {
  EntryTable table;
  std::map<std::string, RawValue> other;
  std::vector<uint32_t> order;
  std::vector<uint32_t> added;

  void put(const Digest& d, std::string_view key, std::string_view name, std::string_view time,
           uint64_t size, bool had_report);
  void put_other(const std::string& key, RawValue entry);
  void clear();
  size_t count() const { return table.live() + other.size(); }
  // nullopt: no entry; otherwise the entry's "had_report" as a truth value (missing counts true,
  // and so do entries that are not objects).
  std::optional<bool> status(const std::string& key) const;
  // Moves `added` into `order`, so `order` lists every table entry in digest order.
  void sort();
};

}  // namespace varnock
