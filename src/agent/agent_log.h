#pragma once
// The agent log: agent lines (UTC time, space, message, CR LF) written by log_message, updater
// lines ("[local time] [updater] message") written by _update_log, and the tail reader that feeds
// the heartbeat. Every write is one append of a whole line; failures are swallowed. Any thread.
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace varnock {

void log_message(const std::string& path, bool enabled, const std::string& msg,
                 const Clock& clock = wall_clock());

// Appends an updater line to the default log path (LOCALAPPDATA, APPDATA, else relative), whatever
// the settings say.
void _update_log(const std::string& msg, const Clock& clock = wall_clock());

// The last `n` lines, oldest first, without line ends (LF, CR LF and lone CR end lines; invalid
// UTF-8 becomes U+FFFD). nullopt when `log_file` is empty or cannot be opened or read. Reads from
// the end of the file, so the cost does not grow with the log.
std::optional<std::vector<std::string>> _read_log_tail(const std::string& log_file, size_t n = 25);

// _read_log_tail with the size of the blocks it reads backwards (tests use tiny blocks to put
// line ends on block boundaries).
std::optional<std::vector<std::string>> read_log_tail_blocks(const std::string& log_file, size_t n,
                                                             size_t block_size);

}  // namespace varnock
