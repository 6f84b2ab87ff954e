#include <windows.h>

#include <cstdlib>

#include "platform/windows/wide.h"
#include "platform_support.h"

namespace varnock::test {

// The C runtime's copy (getenv) and the process environment (GetEnvironmentVariableW, child
// processes) both change.
void set_env_variable(const std::string& name, const std::string& value) {
  _wputenv_s(platform::widen(name).c_str(), platform::widen(value).c_str());
  SetEnvironmentVariableW(platform::widen(name).c_str(), platform::widen(value).c_str());
}

void unset_env_variable(const std::string& name) {
  _wputenv_s(platform::widen(name).c_str(), L"");
  SetEnvironmentVariableW(platform::widen(name).c_str(), nullptr);
}

std::string executable_suffix() { return ".exe"; }

}  // namespace varnock::test
