/*
 * Sets variables with POSIX setenv, replacing any existing value, and removes them with unsetenv.
 */
#include <cstdlib>

#include "env_vars.h"

namespace varnock::test {

void set_env_var(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void unset_env_var(const std::string& name) { unsetenv(name.c_str()); }

}  // namespace varnock::test
