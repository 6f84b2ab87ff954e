#pragma once
// One IANA time zone read from compiled zone data (TZif): the offset changes it lists, and after
// the last of them the POSIX rule that ends the data (evaluated by date/ptz.h, which this module
// alone includes: it does not compile as C++20, so time_zone.cpp is built as C++17). The same code
// and the same embedded data serve every platform, so conversions agree everywhere. Objects are
// immutable once made and may be shared between threads.
#include <date/tz.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace varnock {

class TimeZone {
 public:
  // Parses TZif data of version 2 or later. Throws std::runtime_error on malformed data.
  TimeZone(std::string name, std::string_view tzif);
  // A zone given by a POSIX rule only, e.g. "EST5EDT,M3.2.0,M11.1.0". Throws on a bad rule.
  static TimeZone from_posix_rule(std::string name, const std::string& rule);

  const std::string& name() const { return name_; }
  date::sys_info get_info(date::sys_seconds t) const;
  // As date::time_zone: unique, nonexistent (first: before the gap, second: after it) or
  // ambiguous (first: the earlier offset, second: the later).
  date::local_info get_info(date::local_seconds t) const;

 private:
  struct Type {
    int32_t offset = 0;
    bool dst = false;
    std::string abbrev;
  };
  TimeZone() = default;
  date::sys_info info_of_type(size_t type, date::sys_seconds begin, date::sys_seconds end) const;

  std::string name_;
  std::vector<int64_t> transitions_;  // seconds since the epoch, ascending
  std::vector<uint8_t> type_after_;   // type in force from each transition on
  std::vector<Type> types_;
  struct Rule;
  std::shared_ptr<const Rule> rule_;  // after the last transition; may be null
};

}  // namespace varnock
