/*
 * Changes the test process's own environment with setenv and unsetenv; POSIX programs carry no
 * name suffix.
 */
#include <cstdlib>

#include "platform_support.h"

namespace varnock::test {

void set_env_variable(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}

void unset_env_variable(const std::string& name) { unsetenv(name.c_str()); }

std::string executable_suffix() { return {}; }

}  // namespace varnock::test
