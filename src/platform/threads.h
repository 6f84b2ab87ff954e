#pragma once
// Thread names as debuggers and process viewers show them.
#include <string>

namespace varnock::platform {

// Names the calling thread (cut to the platform's limit, 15 bytes on Linux). Failures are ignored.
void set_thread_name(const std::string& name);

}  // namespace varnock::platform
