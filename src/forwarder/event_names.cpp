/*
 * Recognises event binary names with a hand-written scan and, for bare names, splits them into
 * serial, timestamp and kind. The timestamp is checked as a real calendar time, and serial and
 * kind come back upper-cased. It also derives the report file path in a TXT subfolder and spots
 * histogram events by extension alone.
 */
#include "forwarder/event_names.h"

#include "core/paths.h"
#include "core/text.h"
#include "core/times.h"

namespace varnock {
namespace {

// The pieces of a name of the form <2 letters><digits>_<14 digits>.<IDFH|IDFW>, any case.
// Hand-written rather than a regex: it runs for every file of every unit folder on each pass.
struct EventNameParts {
  // These views point into the caller's name and are valid only while that text lives.
  std::string_view serial;
  std::string_view timestamp;
  std::string_view kind;
};

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::optional<EventNameParts> match_event_name(std::string_view name) {
  size_t i = 0;
  if (name.size() < 2 || !is_ascii_letter(name[0]) || !is_ascii_letter(name[1])) return {};
  i = 2;
  while (i < name.size() && is_ascii_digit(name[i])) ++i;
  // At least one digit must follow the two letters.
  if (i == 2) return {};
  const size_t serial_end = i;
  if (i >= name.size() || name[i] != '_') return {};
  ++i;
  const size_t ts_begin = i;
  while (i < name.size() && is_ascii_digit(name[i])) ++i;
  // The digit loop takes every digit, so both 13 and 15 digits fail here.
  if (i - ts_begin != 14) return {};
  if (i >= name.size() || name[i] != '.') return {};
  ++i;
  // Exactly four characters may follow the dot, so ".IDFH.txt" is rejected.
  if (name.size() - i != 4) return {};
  const std::string_view ext = name.substr(i);
  if (ascii_upper(ext[0]) != 'I' || ascii_upper(ext[1]) != 'D' || ascii_upper(ext[2]) != 'F') {
    return {};
  }
  const char last = ascii_upper(ext[3]);
  if (last != 'H' && last != 'W') return {};
  // The kind keeps its original case here; callers upper-case it if they need to.
  return EventNameParts{name.substr(0, serial_end), name.substr(ts_begin, 14), ext};
}

// The text after the last "\" or "/": both separators count, whatever the platform.
std::string_view last_component(std::string_view path) {
  const auto pos = path.find_last_of("\\/");
  // With no separator, the whole text is the name.
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

int digits_value(std::string_view s) {
  int v = 0;
  // Callers pass only digits checked by the matcher, at most four of them, so this cannot
  // overflow.
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

}  // namespace

bool is_event_binary(std::string_view path) {
  // Only the last path component is matched, so folders in the path do not matter.
  return match_event_name(last_component(path)).has_value();
}

std::optional<ParsedEventName> parse_event_filename(std::string_view name) {
  // The name is matched as given, so a path with folders does not parse.
  const auto parts = match_event_name(name);
  if (!parts) return std::nullopt;
  const std::string_view ts = parts->timestamp;
  const int year = digits_value(ts.substr(0, 4)), month = digits_value(ts.substr(4, 2)),
            day = digits_value(ts.substr(6, 2)), hour = digits_value(ts.substr(8, 2)),
            minute = digits_value(ts.substr(10, 2)), second = digits_value(ts.substr(12, 2));
  if (!is_valid_date_time(year, month, day, hour, minute, second)) return std::nullopt;
  ParsedEventName out;
  out.serial = upper(parts->serial);
  // The timestamp is a local time as written, with no time zone applied.
  out.timestamp = date::local_days(date::year(year) / month / day) + std::chrono::hours(hour) +
                  std::chrono::minutes(minute) + std::chrono::seconds(second);
  out.kind = upper(parts->kind);
  return out;
}

std::string idf_report_name(std::string_view binary_name) {
  return std::string(binary_name) + ".txt";
}

std::string idf_report_path(std::string_view binary_path) {
  // The report lies in the binary's folder under TXT and keeps the binary name's case.
  return join_path(join_path(folder_part(binary_path), "TXT"),
                   idf_report_name(final_component(binary_path)));
}

bool is_histogram_event(std::string_view path) {
  const std::string_view name = last_component(path);
  constexpr std::string_view kSuffix = ".idfh";
  if (name.size() < kSuffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix.size());
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    // The tail is lower-cased and compared with ".idfh", so any case matches and the event name
    // form is not required.
    if (ascii_lower(tail[i]) != kSuffix[i]) return false;
  }
  return true;
}

std::optional<std::string> serial_from_filename(std::string_view name) {
  // The serial comes from a full parse, so a name with an impossible timestamp gives none.
  auto parsed = parse_event_filename(name);
  if (!parsed) return std::nullopt;
  return std::move(parsed->serial);
}

}  // namespace varnock
