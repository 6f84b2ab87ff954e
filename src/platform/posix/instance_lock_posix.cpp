#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include "platform/instance_lock.h"

namespace varnock::platform {

InstanceLock::InstanceLock(const std::string& folder) {
  const std::string path = folder + "/" + kInstanceLockFile;
  // Close-on-exec: a child started later (xdg-open, an update script) must not inherit the open
  // file and with it the lock.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    taken_by_other_ = errno == EWOULDBLOCK;
    close(fd);
    return;
  }
  handle_ = LockHandle(fd);
}

FileLock::FileLock(const std::string& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    error_ = std::error_code(errno, std::generic_category());
    return;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    taken_by_other_ = errno == EWOULDBLOCK;
    if (!taken_by_other_) error_ = std::error_code(errno, std::generic_category());
    close(fd);
    return;
  }
  handle_ = LockHandle(fd);
}

void LockHandle::release() {
  if (valid()) close(static_cast<int>(std::exchange(native_, kNone)));
}

}  // namespace varnock::platform
