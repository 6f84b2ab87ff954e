#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "platform/instance_lock.h"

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
  handle_ = static_cast<long long>(reinterpret_cast<intptr_t>(mutex));
}

InstanceLock::~InstanceLock() {
  if (held()) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), taken_by_other_(other.taken_by_other_) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (held()) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle_)));
    handle_ = std::exchange(other.handle_, kNone);
    taken_by_other_ = other.taken_by_other_;
  }
  return *this;
}

}  // namespace varnock::platform
