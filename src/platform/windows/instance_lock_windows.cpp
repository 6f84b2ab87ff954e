#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/instance_lock.h"
#include "platform/windows/wide.h"

namespace varnock::platform {
namespace {

// A mutex name for the folder: names may not hold backslashes, so the folder goes in as a hash
// of its case-folded text (Windows paths compare without case).
std::wstring mutex_name(const std::string& folder) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : folder) {
    hash ^= (c == '/') ? '\\' : static_cast<unsigned char>(std::tolower(c));
    hash *= 1099511628211ull;
  }
  wchar_t name[64];
  std::swprintf(name, 64, L"Local\\Varnock-instance-%016llx",
                static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& folder) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name(folder).c_str());
  if (mutex == nullptr) return;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    taken_by_other_ = true;
    CloseHandle(mutex);
    return;
  }
  // The system closes the handle when the process ends, however it ends.
  handle_ = LockHandle(static_cast<long long>(reinterpret_cast<intptr_t>(mutex)));
}

FileLock::FileLock(const std::string& path) {
  // Not inherited: a program started later (an update script) must not keep the lock.
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error_ = last_error();
    return;
  }
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD why = GetLastError();
    taken_by_other_ = why == ERROR_LOCK_VIOLATION || why == ERROR_IO_PENDING;
    if (!taken_by_other_) error_ = std::error_code(static_cast<int>(why), std::system_category());
    CloseHandle(file);
    return;
  }
  // The system drops the lock when the handle closes, at the latest when the process ends.
  handle_ = LockHandle(static_cast<long long>(reinterpret_cast<intptr_t>(file)));
}

void LockHandle::release() {
  if (valid()) {
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::exchange(native_, kNone))));
  }
}

}  // namespace varnock::platform
