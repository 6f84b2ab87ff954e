// The reading of a heartbeat reply, up to the update request it may carry.
#include <cstdint>
#include <string>

#include "agent/heartbeat.h"
#include "core/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const nlohmann::ordered_json reply = varnock::detail::parse_heartbeat_reply(body);
  if (reply.is_object()) {
    const auto it = reply.find("update_available");
    if (it != reply.end()) varnock::json_truthy(*it);
  }
  return 0;
}
