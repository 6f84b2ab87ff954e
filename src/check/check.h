#pragma once
// The configuration check for support engineers and IT (`varnock-agent --check`): reads
// "config.json", checks every value with the rules of the settings dialog's Save, then tries each
// configured server once (the heartbeat backend, the QMR servers' "/health", the update source)
// and says for each item whether it works, and why not. Passwords in addresses stay hidden.
// Makes its own HTTP client; any thread.
#include <string>
#include <vector>

#include "update/update_check.h"

namespace varnock {

enum class CheckOutcome { Ok, Warning, Failed, Off };

struct CheckItem {
  std::string item;  // e.g. "heartbeat http://host:8000/api/series4/heartbeat"
  CheckOutcome outcome = CheckOutcome::Ok;
  std::string detail;  // the reason, or what was found
};

struct CheckOptions {
  std::string config_path;
  bool offline = false;  // no server is tried (the installer checks a file this way)
  // Where the update source is asked; the program's own by default.
  UpdaterContext updater = default_updater_context();
};

std::vector<CheckItem> check_configuration(const CheckOptions& options);

// "OK       item: detail", "WARNING  ...", "FAILED   ...", "OFF      ..." (no ": detail" when
// there is none).
std::string check_line(const CheckItem& item);

// Whether the configuration passes: no item failed (warnings pass).
bool check_passed(const std::vector<CheckItem>& items);

}  // namespace varnock
