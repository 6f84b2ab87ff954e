#pragma once
// Console lines: standard output, one whole line per call, flushed at once. Any thread.
#include <string>

namespace varnock {
void console_line(const std::string& line);

// Writes the line and keeps the console closed to every other caller from then on: for the last
// words of a process that is about to end while other threads may still be printing.
void console_last_line(const std::string& line);
}  // namespace varnock
