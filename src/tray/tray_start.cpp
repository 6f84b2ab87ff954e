/*
 * Handles the tray's start-up steps that need no GUI. claim_tray_start fixes the config path,
 * creates its folder and takes that folder's lock. ensure_config lets any file at the path skip
 * the wizard. The two log_target overloads pick where agent-log lines go, and each falls back to
 * the default log. end_tray_program clears update leftovers and journals, then flushes before
 * ending.
 */
#include "tray/tray_start.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "agent/config.h"
#include "agent/forwarding_phase.h"
#include "core/paths.h"
#include "log/agent_log.h"
#include "platform/platform.h"
#include "update/update_apply.h"

namespace varnock {

TrayStart claim_tray_start() {
  TrayStart start;
  start.config_path = config_file(ConfigReader::Tray);
  const std::string folder = folder_part(start.config_path);
  std::error_code ec;
  // The error is kept in ec and ignored, so start-up goes on to the lock even if the folder could
  // not be made.
  std::filesystem::create_directories(utf8_path(folder), ec);
  start.lock = platform::InstanceLock(folder);
  if (start.another_copy_runs()) {
    const LogTarget target = log_target(start.config_path);
    log_message(target.path, target.enabled, kAlreadyRunningLine);
  }
  return start;
}

bool ensure_config(const std::string& config_path,
                   const std::function<bool(const std::string&)>& show_wizard,
                   const std::function<void()>& show_cancel_message) {
  std::error_code ec;
  // A file that exists but cannot be read still skips the wizard: the agent loop reports it.
  if (std::filesystem::exists(std::filesystem::symlink_status(utf8_path(config_path), ec))) {
    return true;
  }
  if (show_wizard(config_path)) return true;
  show_cancel_message();
  return false;
}

LogTarget log_target(const std::string& config_path) {
  LogTarget target{default_log_file(), true};
  try {
    const Settings cfg = load_config(config_path);
    target.path = read_text(cfg.at("log_file"), "log_file");
    target.enabled = read_boolean(cfg.at("enable_logging"));
  } catch (const std::exception&) {
    // Both fields are reset: with {"log_file":"x"} and no enable_logging, path was already set to
    // "x" before at() threw.
    target = {default_log_file(), true};
  }
  return target;
}

LogTarget log_target(const StatusRecord& state, const std::string& config_path) {
  try {
    if (const auto cfg = state.get(kCfgKey); cfg && cfg->is_object()) {
      const auto file = cfg->find("log_file");
      if (file != cfg->end() && file->is_string()) {
        const auto enabled = cfg->find("enable_logging");
        // A missing enable_logging means enabled. One that is present but unreadable throws, which
        // leads to the file-based lookup.
        return {file->get<std::string>(), enabled == cfg->end() || read_boolean(*enabled)};
      }
    }
  } catch (const std::exception&) {
  }
  return log_target(config_path);
}

void end_tray_program(int status) {
  remove_unfinished_update_files();
  fold_forward_journals();
  // Flushes every C stream so buffered output is written before the process ends.
  std::fflush(nullptr);
  platform::end_process(status);
}

}  // namespace varnock
