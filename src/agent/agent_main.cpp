// varnock-agent: the agent loop in the foreground of a console, with its own status record.
// Ctrl-C or SIGTERM abandons the run wherever it is and ends the process with status 0; the log is
// appended line by line and state files are replaced atomically, so nothing is left half-written.
// A configuration that cannot be loaded ends it at once with the reason on standard error and
// status 1.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/console.h"
#include "agent/watcher.h"
#include "core/status_record.h"
#include "core/stop_signal.h"
#include "platform/platform.h"

namespace {

std::shared_ptr<varnock::StopSignal> g_stop;

void stop_now() {
  // One call, so no line of the loop lands between the empty line and this one, and none after.
  varnock::console_last_line("\nStopping...");
  g_stop->set();
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

int main() {
  g_stop = std::make_shared<varnock::StopSignal>();
  varnock::platform::on_interrupt(stop_now);
  varnock::StatusRecord state;
  varnock::run_watcher(state, g_stop);
  // The loop returns by itself only when it could not start. From a console that must not look
  // like success: say why on standard error and end with status 1.
  if (state.get("status") == nlohmann::ordered_json("error")) {
    const auto error = state.get("last_error");
    const std::string text = error && error->is_string() ? error->get<std::string>() : "error";
    std::fprintf(stderr, "%s\n", text.c_str());
    return 1;
  }
  return 0;
}
