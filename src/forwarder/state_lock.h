#pragma once
// One forwarder per forward state file, across processes: whoever may write a state file holds an
// exclusive lock on "<state file>.lock" beside it for as long as it may write. The operating
// system drops the lock when the holder ends, however it ends. Holders in one process share the
// lock (an agent loop restarted by the tray meets its predecessor there, and the two are kept apart
// inside the process). Thread-safe.
#include <memory>
#include <string>

namespace varnock {

struct StateFileLock {
  // Set while the lock is held; the lock goes with the last copy.
  std::shared_ptr<void> hold;
  // Another process holds the lock.
  bool in_use = false;
  // Why the lock could not be taken otherwise (the folder or the lock file cannot be made), in
  // the system's words with the path concerned; empty when held or in use.
  std::string error;
  bool held() const { return hold != nullptr; }
};

// Takes the lock of the state file at `state_path` without waiting, creating the file's folder
// with its parents when missing.
StateFileLock lock_state_file(const std::string& state_path);

// "forward state <path> is in use by another Varnock process"
std::string state_in_use_text(const std::string& state_path);

}  // namespace varnock
