#pragma once
// Console lines: standard output, one whole line per call, flushed at once. Any thread.
#include <string>

namespace varnock {
void console_line(const std::string& line);
}  // namespace varnock
