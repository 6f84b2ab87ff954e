/*
 * One process-wide mutex wraps every write, so lines from different threads never mix within a
 * line.
 */
#include "agent/console.h"

#include <cstdio>
#include <mutex>

namespace varnock {
namespace {
std::mutex console_mutex;

void write_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, so the line is out before the call returns.
  std::fflush(stdout);
}
}  // namespace

void console_line(const std::string& line) {
  std::lock_guard lock(console_mutex);
  write_line(line);
}

void console_last_line(const std::string& line) {
  std::unique_lock lock(console_mutex);
  write_line(line);
  // release() drops ownership without unlocking, so the mutex stays locked and any later console
  // call blocks.
  lock.release();  // never unlocked: nothing may follow these words
}
}  // namespace varnock
