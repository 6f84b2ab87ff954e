#include "tray/qt/watcher_tray.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>
#include <QWidgetAction>
#include <chrono>

#include "core/paths.h"
#include "log/agent_log.h"
#include "platform/platform.h"
#include "platform/threads.h"
#include "settings_dialog/qt/settings_window.h"
#include "tray/icon_updater.h"
#include "tray/tray_start.h"

namespace varnock {
namespace {

// How often a missing notification area is looked for again once the first wait is over.
constexpr int kLateHostPollMs = 5000;
// The screenshot hook opens the menu once this many menus were applied (the icon's own and one
// per refresh cycle), so the agent loop has published a cycle or two.
constexpr int kScreenshotAfterMenus = 3;
// Padding of the text entries, close to that of Qt's own menu items.
constexpr int kLabelMarginX = 28;
constexpr int kLabelMarginY = 3;

QIcon to_qicon(const IconImage& image) {
  const QImage view(image.rgba.data(), image.size, image.size, image.size * 4,
                    QImage::Format_RGBA8888);
  return QIcon(QPixmap::fromImage(view.copy()));
}

QString qtext(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

WatcherTray::WatcherTray(Options options, AgentLoopControl::Loop loop)
    : options_(std::move(options)),
      controller_(options_, std::move(loop)),
      context_(std::make_unique<QObject>()) {
  TrayViewHooks hooks;
  hooks.has_icon = [this] { return icon_shown_.load(); };
  hooks.apply_menu = [this](std::vector<MenuEntry> menu) {
    post([this, menu = std::move(menu)] { apply_menu(menu); });
  };
  hooks.apply_image = [this](IconImage image, std::string tooltip, std::string status) {
    post([this, image = std::move(image), tooltip = std::move(tooltip),
          status = std::move(status)] { apply_image_and_tooltip(image, tooltip, status); });
  };
  // The dialog itself lives on the GUI thread: show_dialog hands it over and waits.
  hooks.show_settings = [](const std::string& path) { return show_dialog(path, false); };
  hooks.bring_settings_forward = [] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (qobject_cast<QDialog*>(w) != nullptr && w->isVisible()) {
        w->raise();
        w->activateWindow();
      }
    }
  };
  // A box without owner that does not block: the GUI thread goes on with the tray.
  hooks.show_message = [this](const std::string& text) {
    post([text] {
      auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Varnock"),
                                  QString::fromStdString(text));
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->show();
    });
  };
  hooks.end_view = [this] {
    post([this] {
      if (icon_ != nullptr) icon_->hide();
      icon_shown_ = false;
      // Ends every event loop of the GUI thread, an open dialog's included.
      QCoreApplication::exit(0);
    });
  };
  controller_.set_view(std::move(hooks));
}

WatcherTray::~WatcherTray() {
  controller_.shutdown();
  if (icon_ != nullptr) icon_->hide();
  context_.reset();  // the icon with it, and every queued call not yet run
  icon_ = nullptr;
  menu_.reset();
}

void WatcherTray::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(context_.get(), std::move(fn), Qt::QueuedConnection);
}

void WatcherTray::run() {
  start_watcher();
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    create_icon();
  } else {
    wait_for_tray_host();
  }
  controller_.start_icon_updater();
  if (!app_stop()->is_set()) QApplication::exec();
}

void WatcherTray::create_icon() {
  if (icon_ != nullptr) return;
  menu_ = std::make_unique<QMenu>();
  icon_ = new QSystemTrayIcon(context_.get());
  icon_->setObjectName(QStringLiteral("varnock"));
  icon_->setIcon(to_qicon(make_icon("starting")));
  icon_->setToolTip(QString::fromUtf8(kStartingTooltip));
  note_applied_look(applied_, kStartingTooltip, "starting");
  apply_menu(build_menu());
  if (!options_.probe_path.empty()) {
    // Recorded once the popup has its place: aboutToShow comes before the menu is laid out.
    QObject::connect(menu_.get(), &QMenu::aboutToShow, context_.get(), [this] {
      QTimer::singleShot(0, context_.get(), [this] {
        menu_open_ = menu_ && menu_->isVisible();
        write_probe();
      });
    });
    QObject::connect(menu_.get(), &QMenu::aboutToHide, context_.get(), [this] {
      menu_open_ = false;
      write_probe();
    });
  }
  icon_->setContextMenu(menu_.get());
  icon_->show();
  icon_shown_ = true;
  write_probe();
}

void WatcherTray::wait_for_tray_host() {
  // Poll instead of blocking: the agent loop already runs, and the event loop must too.
  host_timer_ = new QTimer(context_.get());
  const auto started = std::chrono::steady_clock::now();
  QObject::connect(host_timer_, &QTimer::timeout, context_.get(), [this, started] {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
      host_timer_->stop();
      create_icon();
      return;
    }
    if (!host_missing_logged_ &&
        std::chrono::steady_clock::now() - started >= options_.tray_host_wait) {
      host_missing_logged_ = true;
      const LogTarget target = log_target(options_.config_path);
      log_message(target.path, target.enabled, kNoTrayHostLine);
      write_probe();
      // A notification area that appears later still gets the icon; looking costs nothing.
      host_timer_->setInterval(kLateHostPollMs);
    }
  });
  host_timer_->start(250);
}

void WatcherTray::apply_menu(const std::vector<MenuEntry>& entries) {
  if (!menu_) return;
  // The menu is kept and its entries renewed in place, so an open menu stays open.
  QList<QAction*> actions = menu_->actions();
  if (actions.size() != static_cast<qsizetype>(entries.size())) {
    menu_->clear();
    for (const MenuEntry& entry : entries) {
      if (entry.separator) {
        menu_->addSeparator();
      } else if (entry.action == MenuAction::None) {
        // Text entries are labels: a menu item shows one line only, the status text has two.
        auto* label = new QLabel(menu_.get());
        label->setContentsMargins(kLabelMarginX, kLabelMarginY, kLabelMarginX, kLabelMarginY);
        auto* action = new QWidgetAction(menu_.get());
        action->setDefaultWidget(label);
        menu_->addAction(action);
      } else {
        QAction* action = menu_->addAction(QString());
        const MenuAction what = entry.action;
        QObject::connect(action, &QAction::triggered, context_.get(),
                         [this, what] { controller_.on_menu_action(what); });
      }
    }
    actions = menu_->actions();
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].separator) continue;
    if (auto* widget_action = qobject_cast<QWidgetAction*>(actions[i])) {
      auto* label = qobject_cast<QLabel*>(widget_action->defaultWidget());
      label->setText(qtext(entries[i].text));
      label->setEnabled(entries[i].enabled);
    } else {
      actions[i]->setText(qtext(entries[i].text));
    }
    actions[i]->setEnabled(entries[i].enabled);
  }
  applied_.menu = menu_texts(entries);
  ++menus_applied_;
  write_probe();
  if (!options_.screenshot_path.empty() && menus_applied_ >= kScreenshotAfterMenus &&
      !screenshot_started_) {
    screenshot_started_ = true;
    take_screenshot();
  }
}

void WatcherTray::apply_image_and_tooltip(const IconImage& image, const std::string& tooltip,
                                          const std::string& icon_status) {
  if (icon_ == nullptr) return;
  icon_->setIcon(to_qicon(image));
  icon_->setToolTip(qtext(tooltip));
  note_applied_look(applied_, tooltip, icon_status);
  write_probe();
}

void WatcherTray::write_probe() {
  if (options_.probe_path.empty()) return;
  TrayProbe probe = applied_;
  probe.icon = icon_ != nullptr;
  if (icon_ != nullptr) {
    const QRect g = icon_->geometry();
    probe.icon_geometry = std::array<int, 4>{g.x(), g.y(), g.width(), g.height()};
  }
  probe.tray_host_missing_logged = host_missing_logged_;
  if (menu_open_ && menu_) {
    const QPoint origin = menu_->geometry().topLeft();
    for (QAction* action : menu_->actions()) {
      if (action->isSeparator()) continue;
      QRect r = menu_->actionGeometry(action);
      r.translate(origin);
      std::string text = action->text().toStdString();
      if (auto* widget_action = qobject_cast<QWidgetAction*>(action)) {
        if (auto* label = qobject_cast<QLabel*>(widget_action->defaultWidget())) {
          text = label->text().toStdString();
        }
      }
      probe.open_menu.push_back({text, {r.x(), r.y(), r.width(), r.height()}});
    }
  }
  write_tray_probe(options_.probe_path, probe);
}

void WatcherTray::take_screenshot() {
  if (icon_ == nullptr || !menu_) return;
  const QRect icon_rect = icon_->geometry();
  menu_->popup(icon_rect.bottomLeft() + QPoint(0, 2));
  QTimer::singleShot(800, context_.get(), [this, icon_rect] {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen != nullptr) {
      const QRect area = icon_rect.united(menu_->geometry()).adjusted(-40, -24, 40, 24);
      const QRect clipped = area.intersected(screen->geometry());
      const QPixmap shot =
          screen->grabWindow(0, clipped.x(), clipped.y(), clipped.width(), clipped.height());
      shot.save(qtext(options_.screenshot_path), "PNG");
    }
    menu_->hide();
    exit();
  });
}

}  // namespace varnock
