#pragma once
// The tray program's start-up rules that need no GUI: the configuration file and the one-copy
// lock, the configuration gate with its first-run wizard, and the one agent-log line of a second
// copy that ends because another holds the lock.
// Main thread, before any other thread of the tray starts.
#include <functional>
#include <string>

#include "core/status_record.h"
#include "platform/instance_lock.h"

namespace varnock {

// The tray's configuration file, its folder created, and this copy's hold on the lock of that
// folder. When another copy holds it, `lock.held()` is false, the ALREADY_RUNNING_LINE has been
// written to the agent log and the program must end with status 0: a second copy would forward
// the same events with a forward state of its own.
struct TrayStart {
  std::string config_path;
  platform::InstanceLock lock;
  bool another_copy_runs() const { return lock.taken_by_other(); }
};
TrayStart claim_tray_start();

// True when anything exists at `config_path`. Otherwise `show_wizard(config_path)` runs; true
// when it saved, else `show_cancel_message()` runs and the result is false.
bool ensure_config(const std::string& config_path,
                   const std::function<bool(const std::string&)>& show_wizard,
                   const std::function<void()>& show_cancel_message);

// Ends the tray program with `status` once its view has returned. Background threads (an agent
// loop finishing its cycle, a settings thread) are not waited for: the log is written line by
// line and state files are replaced atomically. An update download cut off by Exit is removed and
// the forward state journals are folded into their files unless a pass is under way.
[[noreturn]] void end_tray_program(int status);

// The agent log a message outside the agent loop goes to: the configuration's `log_file` and
// `enable_logging` when the file can be read, the default log otherwise.
struct LogTarget {
  std::string path;
  bool enabled = true;
};
LogTarget log_target(const std::string& config_path);
// The log of the running agent loop (its settings in the status record's `cfg`) when it has one,
// else log_target(config_path): a file that no longer loads still leaves the log it named.
LogTarget log_target(const StatusRecord& state, const std::string& config_path);

inline constexpr const char* kAlreadyRunningLine =
    "[info] Varnock is already running for this configuration folder; this copy exits";

// Written once when no notification area turns up within the tray's wait at start.
inline constexpr const char* kNoTrayHostLine =
    "[info] No notification area found; Varnock runs without a tray icon";

}  // namespace varnock
