/*
 * Grants the caller an exclusive, non-waiting lock on "<state file>.lock", held through the shared
 * pointer in StateFileLock.hold. Within one process, every caller for the same lock file gets the
 * same platform::FileLock, found in a registry of weak pointers keyed by the normalized absolute
 * path and guarded by one mutex. When the last holder's copy goes, the registry entry expires and
 * the next call opens a fresh lock.
 */
#include "forwarder/state_lock.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "core/json_text.h"
#include "core/message_quotes.h"
#include "core/paths.h"
#include "platform/files.h"
#include "platform/instance_lock.h"

namespace varnock {
namespace {

// Function-local static, so the mutex exists before any caller uses it, whatever the order of
// static initialization.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

// Lock file path (absolute, normalized) -> the lock this process holds on it.
std::map<std::string, std::weak_ptr<platform::FileLock>>& registry() {
  static std::map<std::string, std::weak_ptr<platform::FileLock>> locks;
  return locks;
}

std::string absolute_text(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(utf8_path(path), ec);
  // If the absolute path cannot be formed, the path as given becomes the key.
  return ec ? path : path_text(p.lexically_normal());
}

}  // namespace

StateFileLock lock_state_file(const std::string& state_path) {
  StateFileLock result;
  const std::string folder = folder_part(state_path);
  if (auto ec = platform::create_folders(folder)) {
    result.error = "cannot create folder " + quoted_as_typed(folder) + ": " + ec.message();
    return result;
  }
  const std::string lock_path = state_path + ".lock";
  const std::string key = absolute_text(lock_path);
  // Held from lookup through insertion, so two threads asking for the same file cannot both open a
  // FileLock for it.
  std::lock_guard guard(registry_mutex());
  auto& locks = registry();
  if (auto it = locks.find(key); it != locks.end()) {
    if (auto shared = it->second.lock()) {
      result.hold = shared;
      return result;
    }
  }
  auto lock = std::make_shared<platform::FileLock>(lock_path);
  if (lock->held()) {
    locks[key] = lock;
    result.hold = lock;
  } else if (lock->taken_by_other()) {
    result.in_use = true;
  } else {
    result.error = "cannot lock " + quoted_as_typed(lock_path) + ": " + lock->error().message();
  }
  return result;
}

std::string state_in_use_text(const std::string& state_path) {
  return "forward state " + state_path + " is in use by another Varnock process";
}

}  // namespace varnock
