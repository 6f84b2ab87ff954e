#pragma once
// The agent log: agent lines (UTC time, space, message, CR LF) written by log_message, updater
// lines ("[local time] [updater] message") written by _update_log, and the tail reader that feeds
// the heartbeat. Every write is one append of a whole line; failures are swallowed. Any thread.
//
// The log is rotated daily: a line written on a later local day than the file's last line first
// moves the file to "<log file>.YYYY-MM-DD", the day of that last line. Any writer in any process
// may be the one; the move happens once. A log that cannot be moved is appended to as before
// (and so holds the new day too, and is tried again the day after); its writer says so once,
// until a move succeeds.
#include <date/date.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace varnock {

// The longest message a log line carries, in characters; a longer one is cut (with "…" and its
// length) and line breaks in it become spaces, so one message is always one line.
inline constexpr size_t kLogMessageChars = 2000;

void log_message(const std::string& path, bool enabled, const std::string& msg,
                 const Clock& clock = wall_clock());

// Why the agent log at `path` cannot be written (its folder cannot be created, the file cannot be
// opened for appending), or nullopt when it can. Makes the folder and the file as a log write
// would; with `leave_nothing`, removes again what it made (a check that must change nothing).
std::optional<std::string> log_write_problem(const std::string& path, bool leave_nothing = false);

// Appends an updater line to the default log path (LOCALAPPDATA, APPDATA, else relative), whatever
// the settings say.
void update_log(const std::string& msg, const Clock& clock = wall_clock());

// Deletes the rotated logs beside `log_file` that are more than `retention_days` days old (by the
// day in their name, against today's local date), now and after every rotation this process makes
// of that log. Until a process has called it, its rotations delete nothing.
void keep_rotated_logs(const std::string& log_file, int64_t retention_days,
                       const Clock& clock = wall_clock());

// The day in the name of a rotated log of the log named `log_name`: exactly
// "<log_name>.YYYY-MM-DD" with a valid date; nullopt for every other name.
std::optional<date::local_days> rotated_log_day(std::string_view name, std::string_view log_name);

// The last `n` lines, oldest first, without line ends (LF, CR LF and lone CR end lines; invalid
// UTF-8 becomes U+FFFD). When the log holds fewer, the rest come from the end of the newest
// rotated log. nullopt when `log_file` is empty or cannot be opened or read. Reads from the end of
// the files, so the cost does not grow with the log.
std::optional<std::vector<std::string>> read_log_tail(const std::string& log_file, size_t n = 25);

// The tail of the one file `log_file`, read backwards in blocks of `block_size` (tests use tiny
// blocks to put line ends on block boundaries).
std::optional<std::vector<std::string>> read_log_tail_blocks(const std::string& log_file, size_t n,
                                                             size_t block_size);

}  // namespace varnock
