#include "agent/unit_scan.h"

#include <unordered_map>

#include "core/paths.h"
#include "core/thordata_tree.h"

namespace varnock {
namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of `count` digits at `p` (checked by the caller). The scan reads six numbers from
// every unit log name, twice (to choose what to read the times of, then to use them).
int number(const char* p, size_t count) {
  int n = 0;
  for (size_t i = 0; i < count; ++i) n = n * 10 + (p[i] - '0');
  return n;
}

bool has_mlg_extension(std::string_view name) {
  static constexpr std::string_view kExt = ".MLG";
  if (name.size() < kExt.size()) return false;
  for (size_t i = 0; i < kExt.size(); ++i) {
    if (upper(name[name.size() - kExt.size() + i]) != kExt[i]) return false;
  }
  return true;
}

struct MlgName {
  std::string_view serial_digits;
  date::local_seconds when;
};

std::optional<MlgName> parse_mlg_parts(std::string_view name) {
  // UM<digits>_<14 digits>.MLG, any case, nothing before or after.
  if (name.size() < 2 || upper(name[0]) != 'U' || upper(name[1]) != 'M') return std::nullopt;
  size_t i = 2;
  while (i < name.size() && is_digit(name[i])) ++i;
  if (i == 2 || i >= name.size() || name[i] != '_') return std::nullopt;
  const std::string_view serial_digits = name.substr(2, i - 2);
  const std::string_view rest = name.substr(i + 1);
  if (rest.size() != 14 + 4) return std::nullopt;
  for (size_t k = 0; k < 14; ++k) {
    if (!is_digit(rest[k])) return std::nullopt;
  }
  if (rest[14] != '.' || upper(rest[15]) != 'M' || upper(rest[16]) != 'L' ||
      upper(rest[17]) != 'G') {
    return std::nullopt;
  }
  const char* d = rest.data();
  const int year = number(d, 4), month = number(d + 4, 2), day = number(d + 6, 2),
            hour = number(d + 8, 2), minute = number(d + 10, 2), second = number(d + 12, 2);
  if (!is_valid_date_time(year, month, day, hour, minute, second)) return std::nullopt;
  const auto when = date::local_days(date::year(year) / month / day) + std::chrono::hours(hour) +
                    std::chrono::minutes(minute) + std::chrono::seconds(second);
  return MlgName{serial_digits, when};
}

// Instants to wall-clock times in one zone, for many files at once. A conversion asks the zone
// twice (offset, then whether the wall-clock time is repeated); most files of a tree fall in a
// few offset periods, and an instant more than a day from either end of the period of the last
// conversion has that period's offset and no repeated wall-clock time (clock changes are shorter
// than a day), so it is converted from the remembered offset. Others take the full way.
class LocalConverter {
 public:
  explicit LocalConverter(const TimeZone* zone) : zone_(zone) {}

  LocalDateTime operator()(TimePoint t) {
    if (zone_ == nullptr) return to_local(t, nullptr);
    const auto s = std::chrono::floor<std::chrono::seconds>(t);
    if (!inside(s)) {
      const date::sys_info info = zone_->get_info(s);
      begin_ = info.begin;
      end_ = info.end;
      offset_ = info.offset;
      known_ = true;
      if (!inside(s)) return to_local(t, zone_);
    }
    LocalDateTime out;
    out.time = date::local_time<Micros>(std::chrono::floor<Micros>(t).time_since_epoch() + offset_);
    return out;
  }

 private:
  bool inside(date::sys_seconds s) const {
    constexpr std::chrono::seconds kDay{86400};
    return known_ && s - begin_ > kDay && end_ - s > kDay;
  }

  const TimeZone* zone_;
  bool known_ = false;
  date::sys_seconds begin_{}, end_{};
  std::chrono::seconds offset_{};
};

}  // namespace

std::optional<std::pair<std::string, date::local_seconds>> parse_mlg_filename(
    std::string_view name) {
  const auto parts = parse_mlg_parts(name);
  if (!parts) return std::nullopt;
  return std::make_pair("UM" + std::string(parts->serial_digits), parts->when);
}

UnitMap scan_thordata(const std::string& root, const TimeZone* zone) {
  UnitMap units;
  std::unordered_map<std::string, size_t> index;  // unit id -> place in `units`
  LocalConverter local(zone);
  std::string unit_id = "UM";
  for (const UnitDir& unit : iter_unit_dirs(root)) {
    // Unit logs come with their modification times, read while listing.
    const auto logs = list_unit_entries(unit.path, [](std::string_view name) {
      return has_mlg_extension(name) && parse_mlg_parts(name).has_value();
    });
    if (!logs) continue;
    // A unit folder mostly holds the logs of one unit: its place is looked up once.
    size_t place = units.size();
    for (const platform::FolderEntry& entry : *logs) {
      const auto parsed = parse_mlg_parts(entry.name);
      if (!parsed) continue;
      const TimePoint mtime{std::chrono::duration_cast<TimePoint::duration>(
          std::chrono::nanoseconds(entry.attributes->mtime_ns))};
      LocalDateTime last_call;
      try {
        last_call = local(mtime);
      } catch (const std::exception&) {
        continue;
      }
      if (place == units.size() ||
          unit_id.compare(2, std::string::npos, parsed->serial_digits) != 0) {
        unit_id.replace(2, std::string::npos, parsed->serial_digits);
        place = index.try_emplace(unit_id, units.size()).first->second;
      }
      // Wall-clock times are compared, as the rest of the agent sees them.
      if (place == units.size()) {
        units.push_back({unit_id, unit.project, last_call, join_path(unit.path, entry.name)});
      } else if (last_call.time > units[place].last_call.time) {
        units[place] = {unit_id, unit.project, last_call, join_path(unit.path, entry.name)};
      }
    }
  }
  return units;
}

UnitMap scan_thordata(const std::string& root) { return scan_thordata(root, local_zone()); }

}  // namespace varnock
