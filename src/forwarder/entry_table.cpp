/*
 * Keeps forward-state entries keyed by 32-byte digests: entries sit in a vector, a power-of-two
 * slot array holds indices into it with linear probing, and every name and time text is appended
 * to one shared string. StateEntries puts digest-form keys in that table and every other key in an
 * ordered map, and keeps each key in only one of the two. New table indices collect in `added`
 * until sort() merges them into `order`.
 */
#include "forwarder/entry_table.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace varnock {
namespace {

// Lower-case hexadecimal digits to their values, everything else to 0xFF.
constexpr std::array<unsigned char, 256> kHexValues = [] {
  std::array<unsigned char, 256> t{};
  // 0xFF marks a byte that is not a lower-case hex digit, so upper-case letters are rejected too.
  t.fill(0xFF);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 6; ++i) t['a' + i] = static_cast<unsigned char>(10 + i);
  return t;
}();

// Mixes all 32 bytes: keys of a hand-made file need not be random.
uint64_t digest_hash(const Digest& d) {
  uint64_t w[4];
  // The four words take the platform's byte order, which is fine because the hash only places
  // digests in memory.
  std::memcpy(w, d.data(), sizeof w);
  uint64_t h = w[0] ^ (w[1] * 0x9E3779B97F4A7C15ull) ^ (w[2] * 0xC2B2AE3D27D4EB4Full) ^
               (w[3] * 0x165667B19E3779F9ull);
  // Slots are picked by masking the low bits, so the high bits are folded down before and after
  // the multiply.
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  return h;
}

bool same_digest(const Digest& a, const Digest& b) {
  uint64_t x[4], y[4];
  std::memcpy(x, a.data(), sizeof x);
  std::memcpy(y, b.data(), sizeof y);
  // ORs the XOR of all four words, so every word is compared before the single test.
  return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2]) | (x[3] ^ y[3])) == 0;
}

}  // namespace

std::optional<Digest> parse_digest(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Digest d;
  unsigned bad = 0;
  for (size_t i = 0; i < 32; ++i) {
    const unsigned hi = kHexValues[static_cast<unsigned char>(text[2 * i])];
    const unsigned lo = kHexValues[static_cast<unsigned char>(text[2 * i + 1])];
    // A valid digit is at most 0x0F, so only an invalid character can set a bit in 0xF0. For
    // example, 'G' maps to 0xFF and the key is refused below.
    bad |= hi | lo;
    // "a5" gives 10 << 4 | 5 = 0xA5.
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  if (bad & 0xF0) return std::nullopt;
  return d;
}

const CompactEntry* EntryTable::find(const Digest& d) const {
  const uint32_t i = find_index(d);
  // Removed entries keep their slot so that probing still passes them, but they are hidden from
  // callers.
  return i == kNone || entries_[i].removed ? nullptr : &entries_[i];
}

uint32_t EntryTable::put(const Digest& d, std::string_view name, std::string_view time,
                         uint64_t size, bool had_report) {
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
  // The texts are appended before the lookup, so a replaced entry's old texts stay in the store
  // unused.
  text_.append(name);
  text_.append(time);
  const uint32_t existing = find_index(d);
  if (existing != kNone) {
    // Reviving an entry that put_other marked removed makes it count as live again.
    if (entries_[existing].removed) ++live_;
    entries_[existing] = e;
    // kNone here tells StateEntries not to add the index to `added` a second time.
    return kNone;
  }
  // kNone marks an empty slot, so no entry index may reach it.
  if (entries_.size() >= kNone - 1) throw std::length_error("forward state too large");
  // Keeps the slots at most half full, so probing always finds an empty slot. With 16 slots the
  // 9th entry makes (8 + 1) * 2 = 18 > 16, which doubles the array to 32. The first put grows from
  // 0 slots to 16.
  if ((entries_.size() + 1) * 2 > slots_.size()) grow();
  entries_.push_back(e);
  const auto index = static_cast<uint32_t>(entries_.size() - 1);
  insert_slot(index);
  ++live_;
  return index;
}

void EntryTable::remove(const Digest& d) {
  const uint32_t i = find_index(d);
  if (i != kNone && !entries_[i].removed) {
    // The slot is never freed, so later probes for other digests still reach past it.
    entries_[i].removed = true;
    --live_;
  }
}

void EntryTable::reserve(size_t entries, size_t text_bytes) {
  entries_.reserve(std::min<size_t>(entries, kNone - 1));
  text_.reserve(text_bytes);
  // The slot count is the smallest power of two, from 16 up, that is at least twice `entries`; 100
  // entries give 256. Indices are placed again only when the array actually grows.
  size_t slots = 16;
  while (slots < entries * 2) slots *= 2;
  if (slots > slots_.size()) {
    slots_.assign(slots, kNone);
    for (uint32_t i = 0; i < entries_.size(); ++i) insert_slot(i);
  }
}

uint32_t EntryTable::find_index(const Digest& d) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  // The mask works because the slot count is always a power of two. The loop ends at the first
  // empty slot, which exists because the array is at most half full.
  for (size_t at = digest_hash(d) & mask;; at = (at + 1) & mask) {
    const uint32_t i = slots_[at];
    if (i == kNone) return kNone;
    if (same_digest(entries_[i].digest, d)) return i;
  }
}

void EntryTable::insert_slot(uint32_t index) {
  const size_t mask = slots_.size() - 1;
  size_t at = digest_hash(entries_[index].digest) & mask;
  while (slots_[at] != kNone) at = (at + 1) & mask;
  slots_[at] = index;
}

void EntryTable::grow() {
  slots_.assign(std::max<size_t>(16, slots_.size() * 2), kNone);
  for (uint32_t i = 0; i < entries_.size(); ++i) insert_slot(i);
}

void StateEntries::put(const Digest& d, std::string_view key, std::string_view name,
                       std::string_view time, uint64_t size, bool had_report) {
  // Erasing from `other` keeps the key in one place only, so the table's entry is what status
  // sees.
  if (!other.empty()) other.erase(std::string(key));
  const uint32_t index = table.put(d, name, time, size, had_report);
  if (index != EntryTable::kNone) added.push_back(index);
}

void StateEntries::put_other(const std::string& key, RawValue entry) {
  // Marking the table copy removed makes status fall through to this map's copy.
  if (const auto d = parse_digest(key)) table.remove(*d);
  other.insert_or_assign(key, std::move(entry));
}

void StateEntries::clear() {
  table.clear();
  other.clear();
  order.clear();
  added.clear();
}

std::optional<bool> StateEntries::status(const std::string& key) const {
  if (const auto d = parse_digest(key)) {
    if (const CompactEntry* e = table.find(*d)) return e->had_report;
  }
  if (other.empty()) return std::nullopt;
  const auto it = other.find(key);
  if (it == other.end()) return std::nullopt;
  const RawValue* had_report = it->second.member("had_report");
  // A missing "had_report" counts as true; otherwise the member's truth value decides.
  return had_report == nullptr || had_report->truthy();
}

void StateEntries::sort() {
  if (added.empty()) return;
  const auto& entries = table.entries();
  // Digest arrays compare byte by byte, which is the order of their hex texts.
  auto by_digest = [&](uint32_t a, uint32_t b) { return entries[a].digest < entries[b].digest; };
  std::sort(added.begin(), added.end(), by_digest);
  const auto middle = order.insert(order.end(), added.begin(), added.end());
  // `order` must already be sorted. For example, order [a, c] with added [b] merges to [a, b, c].
  std::inplace_merge(order.begin(), middle, order.end(), by_digest);
  added.clear();
}

}  // namespace varnock
