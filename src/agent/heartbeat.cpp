// Placeholder until the heartbeat lands.
#include "agent/heartbeat.h"

namespace varnock {
nlohmann::ordered_json build_api_payload(const UnitMap&, const Settings&, const Clock&) {
  return nlohmann::ordered_json::object();
}
std::optional<nlohmann::ordered_json> send_api_payload(HttpClient&, const nlohmann::ordered_json&,
                                                       const std::string&, double) {
  return std::nullopt;
}
void heartbeat_phase(const RunValues& run, const UnitMap&, const Settings&, StatusRecord& state,
                     double&, HttpClient&, const Clock&) {
  if (run.api_url.empty()) state.set("api_status", "disabled");
}
}  // namespace varnock
