// varnock: the tray program. Fixes the configuration path and creates its folder, lets one copy
// run per configuration folder, shows the first-run wizard when there is no configuration yet,
// then runs the tray until Exit. Exit status 0 on every orderly end. SIGTERM and SIGINT count as
// Exit.
#include <QApplication>
#include <QMessageBox>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "core/paths.h"
#include "platform/platform.h"
#include "settings_dialog/qt/settings_window.h"
#include "tray/icon_updater.h"
#include "tray/qt/watcher_tray.h"
#include "tray/tray_start.h"

namespace {

std::atomic<varnock::WatcherTray*> g_tray{nullptr};

void on_terminate() {
  if (varnock::WatcherTray* tray = g_tray.load()) {
    tray->exit();
  } else {
    std::fflush(nullptr);
    varnock::platform::end_process(0);
  }
}

// A warning box without a visible owner; the hidden owner goes when the box is closed.
void show_cancel_message() {
  QWidget owner;
  QMessageBox::warning(&owner, QStringLiteral("Varnock"),
                       QStringLiteral("No configuration was saved.\nThe application will now "
                                      "exit."));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every later thread leaves the signals to the handler.
  varnock::platform::on_interrupt(on_terminate);
  const varnock::TrayStart start = varnock::claim_tray_start();
  if (start.another_copy_runs()) return 0;
  const std::string& config_path = start.config_path;

  QApplication app(argc, argv);
  // The tray lives on when its last window (the settings dialog) closes.
  QApplication::setQuitOnLastWindowClosed(false);

  const bool ready = varnock::ensure_config(
      config_path, [](const std::string& path) { return varnock::show_dialog(path, true); },
      [] { show_cancel_message(); });
  if (!ready) return 0;

  varnock::WatcherTray::Options options;
  options.config_path = config_path;
  options.program_folder = varnock::folder_part(varnock::platform::executable_path());
  // Developer hooks for the end-to-end tests and the README picture.
  options.probe_path = varnock::platform::env_value("VARNOCK_TRAY_PROBE").value_or("");
  options.screenshot_path = varnock::platform::env_value("VARNOCK_TRAY_SCREENSHOT").value_or("");

  auto* tray = new varnock::WatcherTray(options);
  tray->set_refresh_steps(varnock::update_refresh_steps(
      tray->state(), [tray] { tray->show_updating(); }, [tray] { tray->exit(); },
      varnock::default_updater_context(), [tray] { return tray->settings_open(); }));
  g_tray = tray;
  tray->run();
  varnock::end_tray_program(0);
}
