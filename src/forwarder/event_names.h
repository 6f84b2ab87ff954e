#pragma once
// Event file names: which names are event binaries ("UM11719_20231219163444.IDFW", any case),
// their serial, timestamp and kind, and where their TXT report lies. Touches no files.
// Pure functions, any thread.
#include <date/date.h>

#include <optional>
#include <string>
#include <string_view>

namespace varnock {

struct ParsedEventName {
  std::string serial;  // upper case, e.g. "UM11719"
  date::local_seconds timestamp;
  std::string kind;  // "IDFH" or "IDFW"
};

bool is_event_binary(std::string_view path);
std::optional<ParsedEventName> parse_event_filename(std::string_view name);
std::string idf_report_name(std::string_view binary_name);
std::string idf_report_path(std::string_view binary_path);
bool is_histogram_event(std::string_view path);
std::optional<std::string> serial_from_filename(std::string_view name);

}  // namespace varnock
