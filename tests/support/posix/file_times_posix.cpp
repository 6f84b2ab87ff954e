/*
 * POSIX file helpers: setting a file's modification time through file_clock, and making a named
 * pipe that only its owner can read and write.
 */
#include <sys/stat.h>

#include "platform_support.h"
#include "temp_dir.h"

namespace varnock::test {

void set_mtime(const std::filesystem::path& p, std::chrono::system_clock::time_point t) {
  std::filesystem::last_write_time(
      p,
      std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)));
}

bool make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

}  // namespace varnock::test
