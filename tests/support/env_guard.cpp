/*
 * Keeps each variable's value from before its first change, or its absence, and on destruction
 * restores or unsets them all.
 */
#include "env_guard.h"

#include "platform/platform.h"
#include "platform_support.h"

namespace varnock::test {

void EnvGuard::remember(const std::string& name) {
  // Only the first change is recorded, so repeated set or unset calls still restore the value from
  // before the test.
  if (saved_.count(name)) return;
  saved_[name] = platform::env_value(name);
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  set_env_variable(name, value);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  unset_env_variable(name);
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      set_env_variable(name, *value);
    } else {
      unset_env_variable(name);
    }
  }
}

}  // namespace varnock::test
