#pragma once
// The configuration check for support engineers and IT (`varnock-agent --check`): reads
// "config.json", checks every value with the rules of the settings dialog's Save, the THORDATA
// folder, whether the log can be written and the free space where it lies, then tries each
// configured server once (the heartbeat backend, the QMR servers' "/health", the update source)
// and the clock against the servers' "Date", and says for each item whether it works, and why
// not. A fault is named once: an item Save already refused is not tried again. Passwords in
// addresses stay hidden. Makes its own HTTP client; any thread.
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

// The exit status of `--check`, for scripts: 0 when every item passed, 2 when some only warn,
// 1 when any failed.
inline constexpr int kCheckPassed = 0;
inline constexpr int kCheckFailed = 1;
inline constexpr int kCheckWarnings = 2;
int check_exit_code(const std::vector<CheckItem>& items);
// The closing line: "All checks passed.", "All checks passed, with warnings." or "Some checks
// failed."
std::string check_verdict(const std::vector<CheckItem>& items);

}  // namespace varnock
