#pragma once
// One running program per configuration folder: a lock that the operating system drops when the
// holding process ends, however it ends, so a crash never leaves a stale lock behind. On POSIX an
// advisory lock (flock) on a file in the folder; on Windows a named mutex.
#include <string>
#include <system_error>

namespace varnock::platform {

// The operating system's handle of a held lock (a file descriptor here, a HANDLE on Windows),
// closed when the object goes; moving it hands the lock over.
class LockHandle {
 public:
  LockHandle() = default;
  explicit LockHandle(long long native) : native_(native) {}
  ~LockHandle();
  LockHandle(LockHandle&& other) noexcept;
  LockHandle& operator=(LockHandle&& other) noexcept;
  LockHandle(const LockHandle&) = delete;
  LockHandle& operator=(const LockHandle&) = delete;

  bool valid() const { return native_ != kNone; }

 private:
  // Closes the handle, which drops the lock; one implementation per platform.
  void release();
  static constexpr long long kNone = -1;
  long long native_ = kNone;
};

class InstanceLock {
 public:
  InstanceLock() = default;
  // Tries to take the lock for `folder` (which must exist) without waiting.
  explicit InstanceLock(const std::string& folder);
  InstanceLock(InstanceLock&& other) noexcept = default;
  InstanceLock& operator=(InstanceLock&& other) noexcept = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // True when this object holds the lock.
  bool held() const { return handle_.valid(); }
  // True when the lock could not be taken because another process holds it (false when it
  // failed for another reason, such as an unwritable folder).
  bool taken_by_other() const { return taken_by_other_; }

 private:
  LockHandle handle_;
  bool taken_by_other_ = false;
};

// The lock file's name inside the configuration folder (POSIX).
inline constexpr const char* kInstanceLockFile = "varnock.lock";

// An exclusive lock tied to one file (created when missing; its folder must exist), held while the
// object lives and dropped by the operating system when the holding process ends, however it ends.
// On POSIX flock on the file, on Windows LockFileEx on its first byte. Two objects for the same
// file conflict in one process too.
class FileLock {
 public:
  FileLock() = default;
  // Tries to take the lock without waiting.
  explicit FileLock(const std::string& path);
  FileLock(FileLock&& other) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return handle_.valid(); }
  // True when another holder has the lock.
  bool taken_by_other() const { return taken_by_other_; }
  // Why the lock could not be taken when no other holder has it (the file cannot be opened).
  const std::error_code& error() const { return error_; }

 private:
  LockHandle handle_;
  bool taken_by_other_ = false;
  std::error_code error_;
};

}  // namespace varnock::platform
