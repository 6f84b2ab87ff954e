#pragma once
// Settings the end-to-end tests give the agent in its config.json.
#include <string>

namespace varnock::test {

// Forwarding to the import server at `qmr_url` as soon as an event is found: a pass every second
// and no quiescence wait. `Json` is either of nlohmann's JSON types.
template <typename Json>
void set_quick_forwarding(Json& settings, const std::string& qmr_url) {
  settings["qmr_forward_enabled"] = true;
  settings["qmr_url"] = qmr_url;
  settings["qmr_forward_interval"] = 1;
  settings["qmr_quiescence_seconds"] = 0;
}

}  // namespace varnock::test
