#include "log/agent_log.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/times.h"
#include "platform/files.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

constexpr size_t kTailBlockSize = 64 * 1024;

// No message makes a longer line, whatever outside text it carries.
constexpr size_t kMessageChars = kLogMessageChars;

using date::local_days;

// Enough of the file's end to hold its last line in the usual case; a longer last line leaves
// the file's day to its modification time.
constexpr size_t kLastLineProbe = 4096;

// What this process knows of one log: until when no rotation can be due (the next local midnight
// after a look found the file holding the current day's lines; whoever moves it later starts the
// new file with lines of that day too), whether it has said that the log cannot be rotated, and
// how long rotated logs are kept.
struct LogKnowledge {
  std::optional<TimePoint> quiet_until;
  bool said_cannot_rotate = false;
  std::optional<int64_t> retention_days;
  // Whether the file may end in a torn line (a write that failed half-way, a full disk): looked
  // at before this process's first line and after every failed write.
  bool may_be_torn = true;
};

std::mutex& logs_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, LogKnowledge>& known_logs() {
  static std::map<std::string, LogKnowledge> logs;
  return logs;
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

std::optional<int> digits(std::string_view s, size_t at, size_t count) {
  if (at + count > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// "YYYY-MM-DD?HH:MM:SS" at the start of `s`, `sep` between date and time, as wall-clock seconds.
std::optional<date::local_seconds> date_time_at(std::string_view s, char sep) {
  const auto y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  const auto h = digits(s, 11, 2), mi = digits(s, 14, 2), sec = digits(s, 17, 2);
  if (!y || !mo || !d || !h || !mi || !sec || s[4] != '-' || s[7] != '-' || s[10] != sep ||
      s[13] != ':' || s[16] != ':' || !is_valid_date_time(*y, *mo, *d, *h, *mi, *sec)) {
    return std::nullopt;
  }
  return local_days(date::year(*y) / *mo / *d) + std::chrono::hours(*h) +
         std::chrono::minutes(*mi) + std::chrono::seconds(*sec);
}

// The local day a log line was written on: agent lines carry UTC, updater lines local time.
std::optional<local_days> line_day(std::string_view line) {
  if (line.size() > 21 && line[0] == '[' && line[20] == ']') {
    if (const auto t = date_time_at(line.substr(1), ' ')) return date::floor<date::days>(*t);
    return std::nullopt;
  }
  const auto t = date_time_at(line, 'T');
  if (!t) return std::nullopt;
  std::string_view rest = line.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    rest.remove_prefix(i);
  }
  if (rest.substr(0, 6) != "+00:00") return std::nullopt;
  // An instant holds the years 1678 to 2261 only; a line from outside them is no line of ours.
  const auto year = static_cast<int>(date::year_month_day{date::floor<date::days>(*t)}.year());
  if (year < 1700 || year > 2200) return std::nullopt;
  const TimePoint utc{t->time_since_epoch()};
  return date::floor<date::days>(to_local(utc).time);
}

// The day a log's lines were written: that of its last line, or, when the line carries no time
// of ours (a line written by hand, one longer than the probe), the file's modification day.
local_days file_day(const platform::FileEnd& end) {
  std::string_view bytes = end.last_bytes;
  while (!bytes.empty() && is_line_end(bytes.back())) bytes.remove_suffix(1);
  const size_t cut = bytes.find_last_of("\r\n");
  const bool whole = cut != std::string_view::npos || end.last_bytes.size() == end.file.size;
  if (whole && !bytes.empty()) {
    if (const auto day = line_day(bytes.substr(cut == std::string_view::npos ? 0 : cut + 1))) {
      return *day;
    }
  }
  const TimePoint mtime{
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(end.file.mtime_ns))};
  return date::floor<date::days>(to_local(mtime).time);
}

std::string day_text(local_days day) {
  const date::year_month_day ymd{day};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

std::string log_folder(const std::string& log_file) {
  const std::string folder = folder_part(log_file);
  return folder.empty() ? std::string(".") : folder;
}

// The rotated logs of `log_file` with their days; empty when the folder cannot be listed.
std::vector<std::pair<local_days, std::string>> rotated_logs(const std::string& log_file) {
  std::vector<std::pair<local_days, std::string>> found;
  const std::string folder = log_folder(log_file);
  const std::string name = final_component(log_file);
  const auto entries = platform::list_folder(folder);
  if (!entries) return found;
  for (const auto& e : *entries) {
    if (!e.regular) continue;
    if (const auto day = rotated_log_day(e.name, name)) {
      found.emplace_back(*day, join_path(folder, e.name));
    }
  }
  return found;
}

void delete_expired(const std::string& log_file, int64_t retention_days, local_days now) {
  auto logs = rotated_logs(log_file);
  // The newest `retention_days` rotated logs stay whatever their dates: a wall clock set days
  // ahead must not empty the folder.
  std::sort(logs.begin(), logs.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  const size_t always_kept = static_cast<size_t>(std::max<int64_t>(retention_days, 0));
  for (size_t i = always_kept; i < logs.size(); ++i) {
    const auto& [day, path] = logs[i];
    if ((now - day).count() <= retention_days) continue;
    std::error_code ec;
    // Links are left alone: only a plain file of the exact name is ours to delete.
    if (fs::is_regular_file(fs::symlink_status(utf8_path(path), ec))) {
      fs::remove(utf8_path(path), ec);
    }
  }
}

// Moves the log aside before the first line of a later day goes in. Returns a line to write
// first when the log is due but cannot be moved, the first time this process finds so.
std::optional<std::string> rotate_when_due(const std::string& path, const Clock& clock) {
  const TimePoint now = clock.now();
  std::lock_guard lock(logs_mutex());
  LogKnowledge& known = known_logs()[path];
  if (known.quiet_until && now < *known.quiet_until) return std::nullopt;
  const TimeZone* zone = local_zone();
  const local_days today = date::floor<date::days>(to_local(now, zone).time);
  LocalDateTime midnight;
  midnight.time = today + date::days(1);
  const TimePoint next_day = local_to_utc(midnight, zone);

  const auto current = platform::file_fingerprint(path);
  if (!current || !current->regular) {
    // A missing log is begun by this line.
    if (!current) known.quiet_until = next_day;
    return std::nullopt;
  }
  bool looked = false;
  local_days day{};
  const auto outcome = platform::move_file_when(
      path, kLastLineProbe, [&](const platform::FileEnd& end) -> std::optional<std::string> {
        looked = true;
        day = file_day(end);
        if (day >= today) return std::nullopt;
        return path + "." + day_text(day);
      });
  if (outcome.moved) {
    known.quiet_until = next_day;
    known.said_cannot_rotate = false;
    if (known.retention_days) delete_expired(path, *known.retention_days, today);
    return std::nullopt;
  }
  if (!outcome.error) {
    // Not due; or another writer moved the file meanwhile, and the next line looks again.
    if (looked) known.quiet_until = next_day;
    return std::nullopt;
  }
  if (known.said_cannot_rotate) return std::nullopt;
  known.said_cannot_rotate = true;
  std::string line = "[log] cannot rotate the log";
  if (!outcome.target.empty()) line += " to " + outcome.target;
  line += ": " + outcome.error.message() + "; lines go on being appended to " + path;
  return line;
}

std::string agent_line(TimePoint t, const std::string& msg) {
  std::string line = format_utc_log(t);
  line += ' ';
  line += cut_outside_text(msg, kMessageChars);
  line += "\r\n";
  return line;
}

// Whether the file at `path` ends inside a line (its last byte is no line end).
bool ends_torn(const std::string& path) {
  std::ifstream in(utf8_path(path), std::ios::binary | std::ios::ate);
  if (!in) return false;
  const std::streamoff size = in.tellg();
  if (size <= 0) return false;
  in.seekg(size - 1);
  char last = '\n';
  in.get(last);
  return in && !is_line_end(last);
}

// Appends `line` with a single write, so lines of concurrent writers stay whole. A line never
// joins a torn one: after a failed write (which may have left part of its line) the next write
// starts with a line end when the file does not end with one. The log's folder (with its
// parents) is created when the append finds it missing: looking for it first would cost a
// file-system call per line.
void append_creating_folder(const std::string& path, const std::string& line) {
  bool check;
  {
    std::lock_guard lock(logs_mutex());
    check = known_logs()[path].may_be_torn;
  }
  const bool torn = check && ends_torn(path);
  const std::string bytes = torn ? "\r\n" + line : line;
  std::error_code error = platform::append_to_file(path, bytes);
  if (error) {
    const fs::path p = utf8_path(path);
    std::error_code ec;
    if (p.has_parent_path() && !fs::is_directory(p.parent_path(), ec)) {
      // Made to last: a forward state kept beside the log relies on its folder.
      if (!platform::create_folders(path_text(p.parent_path()))) {
        error = platform::append_to_file(path, bytes);
      }
    }
  }
  std::lock_guard lock(logs_mutex());
  known_logs()[path].may_be_torn = static_cast<bool>(error);
}

// Rotates the log when a new day has begun, then appends `line`. Every failure is swallowed.
void append_line(const std::string& path, const std::string& line, const Clock& clock) {
  try {
    if (const auto notice = rotate_when_due(path, clock)) {
      append_creating_folder(path, agent_line(clock.now(), *notice));
    }
    append_creating_folder(path, line);
  } catch (...) {
    // A log line must never stop its caller.
  }
}

}  // namespace

void log_message(const std::string& path, bool enabled, const std::string& msg,
                 const Clock& clock) {
  if (!enabled || path.empty()) return;
  std::string line;
  try {
    line = agent_line(clock.now(), msg);
  } catch (...) {
    return;
  }
  append_line(path, line, clock);
}

std::optional<std::string> log_write_problem(const std::string& path, bool leave_nothing) {
  if (path.empty()) return std::string("no log file is set");
  try {
    std::error_code ec;
    const std::string in_path = folder_part(path);
    const std::string folder = in_path.empty() ? std::string(".") : in_path;
    // The outermost folder that is not there yet: what a check must take away again.
    std::filesystem::path made;
    for (std::filesystem::path p = utf8_path(folder); !p.empty() && !std::filesystem::exists(p, ec);
         p = p.parent_path()) {
      made = p;
      if (p == p.parent_path()) break;
    }
    const bool file_was_there = std::filesystem::exists(utf8_path(path), ec);
    if (const std::error_code e = platform::create_folders(folder)) {
      return "the folder " + folder + " cannot be created: " + e.message();
    }
    const std::error_code e = platform::append_to_file(path, "");
    if (leave_nothing) {
      if (!file_was_there) std::filesystem::remove(utf8_path(path), ec);
      if (!made.empty()) std::filesystem::remove_all(made, ec);
    }
    if (e) return path + " cannot be written: " + e.message();
    return std::nullopt;
  } catch (const std::exception& e) {
    return path + " cannot be written: " + e.what();
  }
}

void update_log(const std::string& msg, const Clock& clock) {
  std::string line;
  try {
    line = '[';
    line += format_local(to_local(clock.now()));
    line += "] [updater] ";
    line += cut_outside_text(msg, kMessageChars);
    line += "\r\n";
  } catch (...) {
    return;
  }
  append_line(updater_log_file(), line, clock);
}

void keep_rotated_logs(const std::string& log_file, int64_t retention_days, const Clock& clock) {
  if (log_file.empty()) return;
  try {
    std::lock_guard lock(logs_mutex());
    known_logs()[log_file].retention_days = retention_days;
    delete_expired(log_file, retention_days, date::floor<date::days>(to_local(clock.now()).time));
  } catch (...) {
    // Old logs that stay are no reason to stop the agent.
  }
}

std::optional<local_days> rotated_log_day(std::string_view name, std::string_view log_name) {
  if (log_name.empty() || name.size() != log_name.size() + 11 ||
      name.substr(0, log_name.size()) != log_name || name[log_name.size()] != '.') {
    return std::nullopt;
  }
  const std::string_view d = name.substr(log_name.size() + 1);
  const auto y = digits(d, 0, 4), m = digits(d, 5, 2), day = digits(d, 8, 2);
  if (!y || !m || !day || d[4] != '-' || d[7] != '-' ||
      !is_valid_date_time(*y, *m, *day, 0, 0, 0)) {
    return std::nullopt;
  }
  return local_days(date::year(*y) / *m / *day);
}

std::optional<std::vector<std::string>> read_log_tail(const std::string& log_file, size_t n) {
  auto lines = read_log_tail_blocks(log_file, n, kTailBlockSize);
  if (!lines || lines->size() >= n) return lines;
  // Early in a day the rest of the tail is at the end of the log the day began by moving aside.
  try {
    const auto rotated = rotated_logs(log_file);
    const auto newest = std::max_element(rotated.begin(), rotated.end());
    if (newest == rotated.end()) return lines;
    auto older = read_log_tail_blocks(newest->second, n - lines->size(), kTailBlockSize);
    if (!older) return lines;
    older->insert(older->end(), std::make_move_iterator(lines->begin()),
                  std::make_move_iterator(lines->end()));
    return older;
  } catch (...) {
    return lines;
  }
}

std::optional<std::vector<std::string>> read_log_tail_blocks(const std::string& log_file, size_t n,
                                                             size_t block_size) {
  if (log_file.empty()) return std::nullopt;
  block_size = std::max<size_t>(block_size, 1);
  try {
    const fs::path p = utf8_path(log_file);
    std::error_code ec;
    if (fs::is_directory(p, ec)) return std::nullopt;
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return std::nullopt;
    std::vector<std::string> lines;
    if (n == 0) return lines;

    // Read blocks backwards until the bytes held contain n whole lines or the file's start.
    // Line ends are counted as they come in; a CR LF pair split across two blocks counts once.
    std::deque<std::string> blocks;
    std::streamoff pos = size;
    size_t line_ends = 0;
    bool ends_with_line_end = false;
    while (pos > 0) {
      const auto len = static_cast<size_t>(std::min<std::streamoff>(pos, block_size));
      pos -= static_cast<std::streamoff>(len);
      std::string block(len, '\0');
      in.seekg(pos);
      in.read(block.data(), static_cast<std::streamsize>(len));
      if (in.gcount() != static_cast<std::streamsize>(len)) return std::nullopt;
      if (blocks.empty()) ends_with_line_end = is_line_end(block.back());
      const char after = blocks.empty() ? '\0' : blocks.front().front();
      for (size_t i = 0; i < len; ++i) {
        if (block[i] == '\n') {
          ++line_ends;
        } else if (block[i] == '\r') {
          const char next = i + 1 < len ? block[i + 1] : after;
          if (next != '\n') ++line_ends;
        }
      }
      blocks.push_front(std::move(block));
      // Each line end starts a whole line, except the one that ends the file.
      if (line_ends - (ends_with_line_end ? 1 : 0) >= n) break;
    }

    std::string data;
    data.reserve(static_cast<size_t>(size - pos));
    for (const auto& b : blocks) data += b;
    size_t i = 0;
    if (pos > 0) {
      // The bytes before the first line end belong to a line that starts further back.
      while (i < data.size() && !is_line_end(data[i])) ++i;
      if (i < data.size() && data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') ++i;
      ++i;
    }
    // Line ends are ASCII, which never takes part in an invalid UTF-8 sequence, so decoding
    // line by line gives what decoding the whole file would.
    std::deque<std::string> tail;
    size_t start = i;
    auto push = [&](size_t end) {
      tail.push_back(utf8_replace_invalid(std::string_view(data).substr(start, end - start)));
      if (tail.size() > n) tail.pop_front();
    };
    for (; i < data.size(); ++i) {
      if (data[i] == '\n') {
        push(i);
        start = i + 1;
      } else if (data[i] == '\r') {
        push(i);
        if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
        start = i + 1;
      }
    }
    if (start < data.size()) push(data.size());
    lines.assign(std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    return lines;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace varnock
