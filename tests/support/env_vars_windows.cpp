#include <windows.h>

#include <cstdlib>

#include "env_vars.h"
#include "platform/windows/wide.h"

namespace varnock::test {

// The C runtime's copy (getenv) and the process environment (child processes) both change.
void set_env_var(const std::string& name, const std::string& value) {
  _wputenv_s(platform::widen(name).c_str(), platform::widen(value).c_str());
}

void unset_env_var(const std::string& name) {
  _wputenv_s(platform::widen(name).c_str(), L"");
  SetEnvironmentVariableW(platform::widen(name).c_str(), nullptr);
}

}  // namespace varnock::test
