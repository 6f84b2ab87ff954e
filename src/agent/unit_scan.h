#pragma once
// The scan of the THORDATA tree (root / project / unit folder) for unit logs
// ("UM<digits>_<YYYYMMDDHHMMSS>.MLG", any case): per unit, the newest by modification time.
// Reads listings and file times only; never throws for file-system conditions. Any thread.
#include <date/date.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/times.h"

namespace varnock {

struct UnitEntry {
  std::string unit_id;
  std::string project;
  LocalDateTime last_call;
  std::string mlg_path;
};

// Entries in order of first discovery; a replaced entry keeps its place. Unit ids are unique.
using UnitMap = std::vector<UnitEntry>;

// (unit id in capitals, date-time of the 14 digits), or nullopt when `name` is not a unit log name.
std::optional<std::pair<std::string, date::local_seconds>> parse_mlg_filename(
    std::string_view name);

// `zone` is the machine's local zone (nullptr: local time equals UTC).
UnitMap scan_thordata(const std::string& root, const TimeZone* zone);
UnitMap scan_thordata(const std::string& root);

}  // namespace varnock
