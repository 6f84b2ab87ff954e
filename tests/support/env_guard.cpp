#include "env_guard.h"
#include "env_vars.h"

#include <cstdlib>

namespace varnock::test {

void EnvGuard::remember(const std::string& name) {
  if (saved_.count(name)) return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void EnvGuard::set(const std::string& name, const std::string& value) {
  remember(name);
  set_env_var(name, value);
}

void EnvGuard::unset(const std::string& name) {
  remember(name);
  unset_env_var(name);
}

EnvGuard::~EnvGuard() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      set_env_var(name, *value);
    } else {
      unset_env_var(name);
    }
  }
}

}  // namespace varnock::test
