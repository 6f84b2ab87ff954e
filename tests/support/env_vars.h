#pragma once
// Setting environment variables for the tests, one implementation per platform.
#include <string>

namespace varnock::test {

void set_env_var(const std::string& name, const std::string& value);
void unset_env_var(const std::string& name);

}  // namespace varnock::test
