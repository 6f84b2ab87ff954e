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
  handle_ = fd;
}

InstanceLock::~InstanceLock() {
  if (held()) close(static_cast<int>(handle_));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), taken_by_other_(other.taken_by_other_) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (held()) close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, kNone);
    taken_by_other_ = other.taken_by_other_;
  }
  return *this;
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
  handle_ = fd;
}

void FileLock::release() {
  if (held()) close(static_cast<int>(std::exchange(handle_, kNone)));
}

FileLock::~FileLock() { release(); }

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      taken_by_other_(other.taken_by_other_),
      error_(other.error_) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNone);
    taken_by_other_ = other.taken_by_other_;
    error_ = other.error_;
  }
  return *this;
}

}  // namespace varnock::platform
