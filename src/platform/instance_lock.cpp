/*
 * A move leaves the source at kNone, so the lock stays with the target alone.
 */
#include "platform/instance_lock.h"

#include <utility>

namespace varnock::platform {

LockHandle::~LockHandle() { release(); }

LockHandle::LockHandle(LockHandle&& other) noexcept
    : native_(std::exchange(other.native_, kNone)) {}

LockHandle& LockHandle::operator=(LockHandle&& other) noexcept {
  if (this != &other) {
    // Frees the target's own lock first; overwriting native_ would otherwise lose it.
    release();
    native_ = std::exchange(other.native_, kNone);
  }
  return *this;
}

}  // namespace varnock::platform
