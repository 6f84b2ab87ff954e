// varnock-settings: opens the settings dialog by hand, as the tray would. Exit status 0 when the
// user saved, 1 when cancelled, 2 on a usage error. With --screenshot the window is saved as an
// image once it is shown and then cancelled (status 0 when the image was written).
// --save-as-shown presses the window's own Save button once it is shown (a message box that Save
// raises is written to the standard output; a warning that asks is answered Yes, any other box is
// closed and the dialog cancelled), so the bytes a plain Save writes can be compared with those
// of the Windows program.
#include <CLI/CLI.hpp>
#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <iostream>
#include <string>

#include "core/paths.h"
#include "platform/platform.h"
#include "settings_dialog/qt/settings_window.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);  // takes Qt's own options (-platform, ...) out of argv

  CLI::App cli{"Varnock settings dialog", "varnock-settings"};
  bool wizard = false;
  std::string config_path = varnock::config_file(varnock::ConfigReader::Tray);
  std::string screenshot;
  int tab = 0;
  bool save_as_shown = false;
  cli.add_flag("--wizard", wizard, "open as the first-run wizard");
  cli.add_flag("--save-as-shown", save_as_shown,
               "press Save as soon as the window is shown (compares what Save writes)");
  cli.add_option("--screenshot", screenshot, "save an image of the window as FILE (PNG) and close")
      ->option_text("FILE");
  cli.add_option("--tab", tab, "with --screenshot: the tab to show, counted from 0");
  cli.add_option("config", config_path, "configuration file (default: the tray's config.json)");
  try {
    varnock::platform::ProgramArguments args(argc, argv);
    cli.parse(args.argc(), args.argv());
  } catch (const CLI::CallForHelp&) {
    std::cout << cli.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Usage: varnock-settings [--wizard] [--screenshot FILE] [config]\n"
              << "varnock-settings: " << e.what() << "\n";
    return 2;
  }

  bool shot_written = false;
  QPointer<QDialog> pressed;  // --save-as-shown: the dialog whose Save was pressed
  QTimer poll;
  if (!screenshot.empty()) {
    // The dialog blocks in its own event loop; pick it up from there once it is on screen.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (dialog == nullptr || !dialog->isVisible()) return;
      poll.stop();
      if (auto* tabs = dialog->findChild<QTabWidget*>(QStringLiteral("tabs"))) {
        tabs->setCurrentIndex(tab);
      }
      shot_written = dialog->grab().save(QString::fromStdString(screenshot), "PNG");
      dialog->reject();
    });
    poll.start(100);
  } else if (save_as_shown) {
    QObject::connect(&poll, &QTimer::timeout, [&] {
      QWidget* modal = QApplication::activeModalWidget();
      if (pressed == nullptr) {
        auto* dialog = qobject_cast<QDialog*>(modal);
        auto* save = dialog ? dialog->findChild<QPushButton*>(QStringLiteral("save")) : nullptr;
        if (save == nullptr || !dialog->isVisible()) return;
        pressed = dialog;
        // Queued: Save may open a message box, whose loop must not run inside this timer's slot.
        QMetaObject::invokeMethod(save, &QPushButton::click, Qt::QueuedConnection);
      } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        std::cout << box->windowTitle().toStdString() << ": " << box->text().toStdString()
                  << std::endl;
        // A warning that asks is accepted, as the user would who saves what the window shows.
        if (QAbstractButton* yes = box->button(QMessageBox::Yes)) {
          yes->click();
          return;
        }
        box->done(QMessageBox::Ok);
        QMetaObject::invokeMethod(pressed.data(), &QDialog::reject, Qt::QueuedConnection);
      }
    });
    poll.start(100);
  }

  const bool saved = varnock::show_dialog(config_path, wizard);
  if (!screenshot.empty()) {
    if (!shot_written) std::cerr << "varnock-settings: could not write " << screenshot << "\n";
    return shot_written ? 0 : 1;
  }
  return saved ? 0 : 1;
}
