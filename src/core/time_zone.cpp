/*
 * Reads TZif data of version 2 or later into ascending transition times, the type index that takes
 * effect at each, and the offset types, and keeps the POSIX footer rule, when date/ptz.h accepts
 * it, for times after the last transition. get_info for a UTC instant binary-searches the
 * transitions and hands over to the rule past the end. get_info for a wall-clock time gathers the
 * UTC periods around it and checks which of them it falls in. Reader is a bounds-checked cursor
 * over the bytes, and a parse failure throws std::runtime_error.
 */
#include "core/time_zone.h"

#include <date/ptz.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace varnock {
namespace {

using std::chrono::seconds;

// These bounds stand for the start and end of time in the periods given out; 2^59 seconds stays
// far from the int64 limits, so adding an offset cannot overflow.
constexpr int64_t kMinSeconds = -(int64_t{1} << 59);
constexpr int64_t kMaxSeconds = int64_t{1} << 59;

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::string_view take(size_t n) {
    // Comparing the remaining size with n, rather than pos_ + n with the size, means a huge n
    // cannot overflow the check; pos_ never passes the size, so the subtraction cannot wrap.
    if (data_.size() - pos_ < n) throw std::runtime_error("zone data ends early");
    const auto out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  uint64_t be(size_t n) {
    uint64_t v = 0;
    // Big-endian: each byte shifts the value up 8 bits, so bytes 00 00 01 2C read as 300.
    for (unsigned char c : take(n)) v = (v << 8) | c;
    return v;
  }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

struct TimeZone::Rule {
  explicit Rule(const std::string& text) : zone(text) {}
  Posix::time_zone zone;
};

TimeZone::TimeZone(std::string name, std::string_view tzif) : name_(std::move(name)) {
  Reader in(tzif);
  // The four-byte magic, then a version character of '2' or later; the 15 bytes after it are
  // skipped.
  if (in.take(4) != "TZif") throw std::runtime_error("not TZif data: " + name_);
  const char version = in.take(1)[0];
  if (version < '2') throw std::runtime_error("TZif data before version 2: " + name_);
  in.take(15);
  std::array<uint64_t, 6> n{};
  // Six big-endian 32-bit counts in header order, unpacked by name below.
  for (auto& v : n) v = in.be(4);
  const auto [isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt] = n;
  // A type index is one byte, so more than 256 types could not be referenced, and zero types would
  // leave get_info nothing to return.
  if (typecnt == 0 || typecnt > 256) throw std::runtime_error("bad TZif type count: " + name_);
  transitions_.reserve(timecnt);
  for (uint64_t i = 0; i < timecnt; ++i) {
    transitions_.push_back(static_cast<int64_t>(in.be(8)));
  }
  // Each index is checked against typecnt as it is read, so the later indexing of types_ stays in
  // range.
  for (uint64_t i = 0; i < timecnt; ++i) {
    const auto t = static_cast<uint8_t>(in.be(1));
    if (t >= typecnt) throw std::runtime_error("bad TZif type index: " + name_);
    type_after_.push_back(t);
  }
  std::vector<std::pair<int32_t, std::pair<bool, uint8_t>>> raw;
  for (uint64_t i = 0; i < typecnt; ++i) {
    // The offset is a signed 32-bit count of seconds; the cast through uint32_t keeps the sign, so
    // bytes FF FF B9 B0 give -18000.
    const auto offset = static_cast<int32_t>(static_cast<uint32_t>(in.be(4)));
    const bool dst = in.be(1) != 0;
    const auto abbrev_index = static_cast<uint8_t>(in.be(1));
    raw.push_back({offset, {dst, abbrev_index}});
  }
  const std::string_view chars = in.take(charcnt);
  for (const auto& [offset, rest] : raw) {
    Type type;
    type.offset = offset;
    type.dst = rest.first;
    // An abbreviation index past the characters leaves the abbreviation empty instead of throwing;
    // otherwise the text runs to the next NUL or the end.
    if (rest.second < chars.size()) {
      const auto tail = chars.substr(rest.second);
      type.abbrev = std::string(tail.substr(0, tail.find('\0')));
    }
    types_.push_back(std::move(type));
  }
  // Leap-second records, 12 bytes each, and the two indicator arrays are skipped unread.
  in.take(leapcnt * 12 + isstdcnt + isutcnt);
  // The binary search in get_info relies on ascending transitions.
  if (!std::is_sorted(transitions_.begin(), transitions_.end())) {
    throw std::runtime_error("TZif transitions out of order: " + name_);
  }
  // The footer: "\n" rule "\n"; an empty rule means none.
  const std::string_view footer = in.rest();
  // A footer shorter than two bytes or not opening with a newline means no rule; without a closing
  // newline, the rule runs to the end of the data.
  if (footer.size() >= 2 && footer[0] == '\n') {
    const auto end = footer.find('\n', 1);
    const std::string rule(footer.substr(1, end == std::string_view::npos ? end : end - 1));
    if (!rule.empty()) {
      try {
        rule_ = std::make_shared<const Rule>(rule);
      } catch (const std::exception&) {
        // date/ptz.h reads no negative change times (America/Nuuk: "M3.5.0/-1"). The listed
        // changes reach to 2037, and the last offset holds after them.
        rule_.reset();
      }
    }
  }
}

// No transitions and no types, so get_info always takes the rule; an exception from the rule's
// constructor reaches the caller.
TimeZone TimeZone::from_posix_rule(std::string name, const std::string& rule) {
  TimeZone zone;
  zone.name_ = std::move(name);
  zone.rule_ = std::make_shared<const Rule>(rule);
  return zone;
}

date::sys_info TimeZone::info_of_type(size_t type, date::sys_seconds begin,
                                      date::sys_seconds end) const {
  const Type& t = types_[type];
  date::sys_info info;
  info.begin = begin;
  info.end = end;
  info.offset = seconds(t.offset);
  // TZif gives only a DST flag, so save is a nominal 60 minutes for any DST type, not the real
  // amount.
  info.save = std::chrono::minutes(t.dst ? 60 : 0);
  info.abbrev = t.abbrev;
  return info;
}

date::sys_info TimeZone::get_info(date::sys_seconds t) const {
  const int64_t s = t.time_since_epoch().count();
  // upper_bound finds the first transition after s, so a time equal to a transition belongs to the
  // period that transition starts.
  const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), s);
  if (after == transitions_.end() && rule_) {
    date::sys_info info = rule_->zone.get_info(t);
    if (!transitions_.empty()) {
      // The rule's period start is clamped so it never begins before the last listed change.
      info.begin = std::max(info.begin, date::sys_seconds(seconds(transitions_.back())));
    }
    return info;
  }
  if (types_.empty()) throw std::runtime_error("zone without data: " + name_);
  // Past the last transition with no rule, the last type holds up to kMaxSeconds.
  const date::sys_seconds end(seconds(after == transitions_.end() ? kMaxSeconds : *after));
  if (after == transitions_.begin()) {
    // Before the first change the first type holds.
    return info_of_type(0, date::sys_seconds(seconds(kMinSeconds)), end);
  }
  // index is the last transition at or before s, and its type holds until the next one.
  const auto index = static_cast<size_t>(after - transitions_.begin()) - 1;
  return info_of_type(type_after_[index], date::sys_seconds(seconds(transitions_[index])), end);
}

date::local_info TimeZone::get_info(date::local_seconds t) const {
  // Offsets stay far below a day and changes lie far apart, so the periods around the one that
  // holds at `t` read as UTC are enough to find every reading of the wall-clock time.
  const date::sys_seconds as_utc(t.time_since_epoch());
  const date::sys_info middle = get_info(as_utc);
  std::vector<date::sys_info> around;
  // Look back only when the middle period has a real start, and keep the earlier period only if it
  // truly begins earlier.
  if (middle.begin.time_since_epoch().count() > kMinSeconds) {
    const auto before = get_info(middle.begin - seconds(1));
    if (before.begin < middle.begin) around.push_back(before);
  }
  around.push_back(middle);
  // At most two following periods are added, each begun at the previous one's end.
  for (int i = 0; i < 2; ++i) {
    const auto& last = around.back();
    if (last.end.time_since_epoch().count() >= kMaxSeconds) break;
    const auto next = get_info(last.end);
    if (next.begin <= last.begin) break;  // a constant rule reaches to the end of time
    around.push_back(next);
  }

  date::local_info out{};
  std::vector<const date::sys_info*> hits;
  for (const auto& info : around) {
    // A reading belongs to a period when subtracting that period's offset lands inside it. Berlin
    // at 02:30 on the autumn change day: with +2h the UTC is 00:30, inside the summer period
    // ending at 01:00; with +1h it is 01:30, inside the winter period from 01:00, so there are two
    // hits.
    const auto utc = as_utc - info.offset;
    if (info.begin <= utc && utc < info.end) hits.push_back(&info);
  }
  if (hits.size() == 1) {
    out.result = date::local_info::unique;
    out.first = *hits[0];
  } else if (hits.size() >= 2) {
    out.result = date::local_info::ambiguous;
    out.first = *hits[0];
    out.second = *hits[1];
  } else {
    // A gap: the wall-clock time lies after one period's end and before the next one's start.
    out.result = date::local_info::nonexistent;
    out.first = around.front();
    out.second = around.back();
    // Look for the adjacent pair whose end and next start, both shifted to local time, bracket t;
    // if no pair does, the outermost periods stay.
    for (size_t i = 0; i + 1 < around.size(); ++i) {
      const auto end_local = around[i].end + around[i].offset;
      const auto next_local = around[i + 1].begin + around[i + 1].offset;
      if (as_utc >= end_local && as_utc < next_local) {
        out.first = around[i];
        out.second = around[i + 1];
        break;
      }
    }
  }
  return out;
}

}  // namespace varnock
