#include "tray/tray_controller.h"

#include <filesystem>
#include <fstream>
#include <utility>

#include "agent/forwarding_phase.h"
#include "core/paths.h"
#include "core/text.h"
#include "diagnostics/diagnostics_file.h"
#include "log/agent_log.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "tray/tray_model.h"
#include "tray/tray_start.h"

namespace varnock {

TrayController::TrayController(Options options, AgentLoopControl::Loop loop)
    : options_(std::move(options)), loop_(std::move(loop)), config_watch_(options_.config_path) {}

void TrayController::shutdown() {
  app_stop_->set();
  loop_.close();
  if (icon_thread_.joinable()) icon_thread_.join();
  if (settings_done_) settings_done_->wait_for(std::chrono::seconds(5));
  settings_done_.reset();
  // Its check may wait for a server's time-out.
  if (diagnostics_done_) diagnostics_done_->wait_for(std::chrono::seconds(30));
  diagnostics_done_.reset();
}

void TrayController::start_watcher() {
  {
    std::lock_guard lock(config_mutex_);
    config_watch_.accept_current();
  }
  loop_.start_watcher();
}

void TrayController::start_icon_updater() {
  icon_thread_ = std::thread([this] {
    platform::set_thread_name("icon-updater");
    IconLoop loop;
    loop.state = &state();
    loop.refresh = &refresh_;
    loop.menu_lock = &menu_lock_;
    loop.app_stop = app_stop_.get();
    loop.interval = options_.refresh_interval;
    const IconView view{view_.has_icon, view_.apply_menu, view_.apply_image};
    RefreshSteps steps = refresh_steps_;
    steps.after_cycle = [this, update = refresh_steps_.after_cycle] {
      check_config();
      return !update || update();
    };
    run_icon_updater(loop, view, steps);
  });
}

ConfigChangeKind TrayController::check_config() {
  ConfigChange change;
  {
    std::lock_guard lock(config_mutex_);
    // An open dialog saves and restarts on its own thread: its file is not news.
    if (settings_open_) return ConfigChangeKind::Unchanged;
    change = config_watch_.poll();
  }
  // Why the file is not taken reaches the log once per content, and its end once.
  const bool had_error = state().get(kConfigErrorKey).value_or(nullptr).is_string();
  const auto log = [this](const std::string& line) {
    const LogTarget target = log_target(state(), options_.config_path);
    log_message(target.path, target.enabled, line);
  };
  switch (change.kind) {
    case ConfigChangeKind::Changed:
      if (had_error) log("[cfg] config.json loads again; the agent loop starts again with it");
      state().set(kConfigErrorKey, nullptr);
      if (!app_stop_->is_set()) loop_.restart_watcher();
      break;
    case ConfigChangeKind::Broken:
      state().set(kConfigErrorKey, "Config load failed: " + cut_outside_text(change.reason));
      log("[cfg] Config load failed: " + cut_outside_text(change.reason) +
          "; still running with the settings loaded before");
      break;
    case ConfigChangeKind::Restored:
      if (had_error) log("[cfg] config.json is back to the settings the agent loop runs with");
      state().set(kConfigErrorKey, nullptr);
      break;
    case ConfigChangeKind::Unchanged:
      break;
  }
  return change.kind;
}

void TrayController::on_menu_action(MenuAction action) {
  switch (action) {
    case MenuAction::OpenSettings:
      open_settings();
      break;
    case MenuAction::OpenLogs:
      open_logs();
      break;
    case MenuAction::Exit:
      exit();
      break;
    case MenuAction::ShowDetails:
      show_details();
      break;
    case MenuAction::CheckForUpdates:
      if (refresh_steps_.check_now) refresh_steps_.check_now();
      break;
    case MenuAction::SendHeldHistory:
      // The agent loop sees the hold gone at its next pass, and clears the status line.
      send_held_history(options_.config_path);
      break;
    case MenuAction::SaveDiagnostics:
      save_diagnostics();
      break;
    case MenuAction::OpenHelp:
      open_help();
      break;
    case MenuAction::None:
      break;
  }
}

void TrayController::open_settings() {
  if (settings_open_.exchange(true)) {
    // One dialog at a time: a second choice brings the open one forward.
    if (view_.bring_settings_forward) view_.bring_settings_forward();
    return;
  }
  // This thread waits for the dialog and then takes the restart's stop wait, so the tray never
  // freezes.
  settings_done_ = start_background_thread("settings-dialog", [this] {
    const bool saved = view_.show_settings(options_.config_path);
    {
      std::lock_guard lock(config_mutex_);
      // The saved file is the one the new agent loop reads: the watch must not restart again.
      if (saved) config_watch_.accept_current();
      settings_open_ = false;
    }
    if (saved && !app_stop_->is_set()) {
      state().set(kConfigErrorKey, nullptr);
      restart_watcher();
    }
  });
}

void TrayController::open_logs() {
  platform::open_folder(log_folder_choice(state(), options_.program_folder));
}

std::string TrayController::show_details() {
  const std::string path = join_path(platform::temp_folder(), "varnock-status.txt");
  const LogTarget log = log_target(state(), options_.config_path);
  std::string text = status_text(state());
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  crlf += "\r\n\r\nThe agent log, where each reason is written when it begins and ends:\r\n" +
          log.path + "\r\n";
  {
    std::ofstream out(utf8_path(path), std::ios::binary | std::ios::trunc);
    out << crlf;
    if (!out) return {};
  }
  platform::open_folder(path);
  return path;
}

std::shared_ptr<StopSignal> TrayController::save_diagnostics() {
  if (diagnostics_running_.exchange(true)) return nullptr;
  diagnostics_done_ = start_background_thread("diagnostics", [this] {
    std::string path = default_diagnostics_path(std::chrono::system_clock::now());
    if (!options_.diagnostics_folder.empty()) {
      path = join_path(options_.diagnostics_folder, final_component(path));
    }
    DiagnosticsOptions diagnostics;
    diagnostics.config_path = options_.config_path;
    diagnostics.status = &state();
    const DiagnosticsSaved saved = varnock::save_diagnostics(path, diagnostics);
    const LogTarget log = log_target(state(), options_.config_path);
    if (saved.written) {
      log_message(log.path, log.enabled, "[info] Diagnostics written to " + saved.path);
      open_path(folder_part(saved.path));
    } else {
      log_message(log.path, log.enabled, "[info] Diagnostics could not be written: " + saved.error);
      if (view_.show_message) {
        view_.show_message("The diagnostics file could not be written.\n\n" + saved.error);
      }
    }
    diagnostics_running_ = false;
  });
  return diagnostics_done_;
}

void TrayController::open_help() {
  const std::string guide = join_path(options_.program_folder, kUserGuideFile);
  std::error_code ec;
  const char* problem = nullptr;
  if (!std::filesystem::is_regular_file(utf8_path(guide), ec)) {
    problem = "The user guide is not installed: there is no file ";
  } else if (!open_path(guide)) {
    problem = "The user guide could not be opened: no program opened ";
  }
  if (problem != nullptr && view_.show_message) view_.show_message(problem + guide);
}

bool TrayController::open_path(const std::string& path) const {
  if (options_.open_path) return options_.open_path(path);
  std::error_code ec;
  return std::filesystem::is_directory(utf8_path(path), ec) ? platform::open_folder(path)
                                                            : platform::open_document(path);
}

void TrayController::exit() {
  app_stop_->set();
  loop_.close();
  if (view_.end_view) view_.end_view();
}

void TrayController::show_updating() {
  if (!view_.has_icon || !view_.has_icon()) return;
  {
    std::lock_guard lock(menu_lock_);
    refresh_.forget();
  }
  if (view_.apply_image) view_.apply_image(make_icon("starting"), kUpdatingTooltip, "starting");
}

}  // namespace varnock
