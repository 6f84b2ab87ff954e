#include "settings_dialog/qt/settings_window.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionSpinBox>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "core/version.h"
#include "platform/platform.h"

namespace varnock {
namespace {

constexpr const char* kWelcomeColour = "#1a5276";
constexpr const char* kHelpColour = "#555555";
constexpr const char* kHintColour = "grey";
constexpr const char* kTextColour = "black";

QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string ss(const QString& s) { return s.toUtf8().toStdString(); }
// The dialog's label of a setting, from the settings table.
QString label_of(std::string_view key) { return qs(setting_row(key).label); }

void set_colour(QWidget* w, QPalette::ColorRole role, const char* colour) {
  QPalette p = w->palette();
  p.setColor(role, QColor(colour));
  w->setPalette(p);
}

QFont emphasised_font() {
  QFont f = QApplication::font();
  f.setPointSize(9);
  f.setBold(true);
  return f;
}

// Lines joined by line breaks, none after the last.
QString lines(std::initializer_list<const char*> parts) {
  QStringList l;
  for (const char* p : parts) l << QString::fromUtf8(p);
  return l.join(QLatin1Char('\n'));
}

// A spin box whose text is free: the arrows step within the range, but anything typed stays as
// typed and is judged on Save.
class FreeSpinBox : public QAbstractSpinBox {
 public:
  FreeSpinBox(QWidget* parent, int64_t from, int64_t to, int width_chars)
      : QAbstractSpinBox(parent), from_(from), to_(to), width_chars_(width_chars) {
    setKeyboardTracking(true);
  }
  QLineEdit* edit() const { return lineEdit(); }

  void stepBy(int steps) override {
    const IntCheckResult r =
        check_int(ss(text()), "", -1'000'000'000'000'000'000LL, 1'000'000'000'000'000'000LL);
    const int64_t v = r.value ? std::clamp(*r.value + steps, from_, to_) : from_;
    lineEdit()->setText(QString::number(v));
  }

  QSize sizeHint() const override {
    ensurePolished();
    const QFontMetrics fm(font());
    const int w = fm.horizontalAdvance(QLatin1Char('0')) * width_chars_ + 4;
    const int h = lineEdit()->sizeHint().height();
    QStyleOptionSpinBox opt;
    initStyleOption(&opt);
    return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, QSize(w, h), this);
  }
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  StepEnabled stepEnabled() const override { return StepUpEnabled | StepDownEnabled; }

 private:
  int64_t from_;
  int64_t to_;
  int width_chars_;
};

// Grey hint text in an empty entry: gone when focus enters, back when focus leaves it empty.
// While it shows, the field stays empty.
class HintFilter : public QObject {
 public:
  HintFilter(QObject* parent, QString hint) : QObject(parent), hint_(std::move(hint)) {}
  bool showing = false;

  void show_hint(QLineEdit* entry) {
    showing = true;
    entry->setText(hint_);
    set_colour(entry, QPalette::Text, kHintColour);
  }

  bool eventFilter(QObject* obj, QEvent* e) override {
    // A widget being destroyed still gets its focus-out, but is no QLineEdit any more.
    auto* entry = qobject_cast<QLineEdit*>(obj);
    if (entry == nullptr) return false;
    if (e->type() == QEvent::FocusIn && showing) {
      showing = false;
      entry->clear();
      set_colour(entry, QPalette::Text, kTextColour);
    } else if (e->type() == QEvent::FocusOut && !showing && entry->text().isEmpty()) {
      show_hint(entry);
    }
    return false;
  }

 private:
  QString hint_;
};

// The close box runs Cancel.
class CloseFilter : public QObject {
 public:
  CloseFilter(QObject* parent, std::function<void()> on_close)
      : QObject(parent), on_close_(std::move(on_close)) {}
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() == QEvent::Close && qobject_cast<QDialog*>(obj) != nullptr) on_close_();
    return false;
  }

 private:
  std::function<void()> on_close_;
};

QGridLayout* grid_of(QWidget* frame) { return static_cast<QGridLayout*>(frame->layout()); }

QLabel* add_row_label(QWidget* frame, int row, const QString& text) {
  auto* label = new QLabel(text, frame);
  grid_of(frame)->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

QPushButton* make_button(QWidget* parent, const QString& text, int width_chars, int char_w) {
  auto* b = new QPushButton(text, parent);  // "&&" stands for one "&" (mnemonics)
  b->setAutoDefault(false);                 // Enter in an entry must not press Browse or Test
  b->setMinimumWidth(width_chars * char_w + 12);
  return b;
}

// Wrapping width for a label of explicit lines: `wrap` px, widened to the longest line so that
// a wider font than the one the widths were chosen for does not break the lines again.
int wrap_width(const QLabel* label, int wrap) {
  const QFontMetrics fm(label->font());
  int widest = 0;
  for (const QString& l : label->text().split(QLatin1Char('\n'))) {
    widest = std::max(widest, fm.horizontalAdvance(l));
  }
  return std::max(wrap, widest + 2);
}

QString root_folder() { return QDir::toNativeSeparators(QDir::rootPath()); }

}  // namespace

bool show_dialog(const std::string& config_path, bool wizard) {
  std::unique_ptr<QApplication> own_app;
  if (QCoreApplication::instance() == nullptr) {
    static int argc = 1;
    static char name[] = "varnock-settings";
    static char* argv[] = {name, nullptr};
    own_app = std::make_unique<QApplication>(argc, argv);
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (QThread::currentThread() != app->thread()) {
    // Widgets may only live on the GUI thread: run the dialog there and wait for it.
    bool result = false;
    QMetaObject::invokeMethod(
        app, [&] { result = show_dialog(config_path, wizard); }, Qt::BlockingQueuedConnection);
    return result;
  }
  if (qobject_cast<QApplication*>(app) == nullptr) {
    qWarning("show_dialog needs a QApplication");
    return false;
  }

  QDialog window;
  SettingsDialog dialog(&window, config_path, wizard);
  window.adjustSize();
  const QSize size = window.sizeHint();
  if (QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen()) {
    const QRect g = screen->geometry();
    const WindowOrigin o = centred_origin(size.width(), size.height(), g.width(), g.height());
    window.move(g.x() + static_cast<int>(o.x), g.y() + static_cast<int>(o.y));
  }
  window.exec();
  return dialog.saved;
}

SettingsDialog::SettingsDialog(QDialog* root_window, std::string path, bool wizard_mode)
    : config_path(std::move(path)),
      wizard(wizard_mode),
      saved(false),
      root(root_window),
      context_(std::make_unique<QObject>()) {
  root->setWindowTitle(QStringLiteral("Varnock v%1 \u2014 %2")
                           .arg(QString::fromLatin1(VERSION),
                                wizard ? QStringLiteral("Setup") : QStringLiteral("Settings")));
  values_ = load_settings_values(config_path);
  build_vars();
  build_ui();
  // Not resizable: the layout pins the window to its requested size.
  root->layout()->setSizeConstraint(QLayout::SetFixedSize);
  root->setModal(true);
  root->installEventFilter(new CloseFilter(context_.get(), [this] { on_cancel(); }));
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::build_vars() { fields = initial_fields(values_); }

int SettingsDialog::char_width() const {
  return QFontMetrics(root->font()).horizontalAdvance(QLatin1Char('0'));
}

void SettingsDialog::build_ui() {
  auto* outer = new QVBoxLayout(root);
  outer->setContentsMargins(10, 8, 10, 8);
  outer->setSpacing(0);

  if (wizard) {
    auto* welcome = new QLabel(lines({"Welcome to Varnock!", "",
                                      "No configuration file was found. Please review the "
                                      "settings below",
                                      "and click \"Save & Start\" when you are ready."}),
                               root);
    welcome->setObjectName("welcome");
    welcome->setWordWrap(true);
    welcome->setFont(emphasised_font());
    welcome->setFixedWidth(wrap_width(welcome, 460));
    set_colour(welcome, QPalette::WindowText, kWelcomeColour);
    outer->addWidget(welcome, 0, Qt::AlignLeft);
    outer->addSpacing(8);
  }

  auto* nb = new QTabWidget(root);
  nb->setObjectName("tabs");
  build_tab_connection(nb);
  build_tab_paths(nb);
  build_tab_scanning(nb);
  build_tab_logging(nb);
  build_tab_forwarding(nb);
  build_tab_mirror(nb);
  build_tab_updates(nb);
  outer->addWidget(nb, 1);
  outer->addSpacing(10);

  const int cw = char_width();
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(0);
  buttons->addStretch(1);
  QPushButton* cancel = make_button(root, QStringLiteral("Cancel"), 10, cw);
  cancel->setObjectName("cancel");
  QPushButton* save =
      make_button(root, wizard ? QStringLiteral("Save && Start") : QStringLiteral("Save"), 14, cw);
  save->setObjectName("save");
  buttons->addWidget(cancel);
  buttons->addSpacing(4);
  buttons->addWidget(save);
  outer->addLayout(buttons);
  QObject::connect(save, &QPushButton::clicked, context_.get(), [this] { on_save(); });
  QObject::connect(cancel, &QPushButton::clicked, context_.get(), [this] { on_cancel(); });

  // Start on the tabs, not in an entry, so that hint texts stay visible when the window opens.
  nb->setFocus();
}

QWidget* SettingsDialog::tab_frame(QTabWidget* nb, const QString& title) {
  auto* frame = new QWidget(nb);
  auto* grid = new QGridLayout(frame);
  // 4 px frame margin plus the cells' own gaps (8 px at the sides, 4 px above and below).
  grid->setContentsMargins(12, 8, 12, 8);
  grid->setHorizontalSpacing(4);
  grid->setVerticalSpacing(8);
  grid->setColumnStretch(1, 1);
  nb->addTab(frame, title);
  return frame;
}

void SettingsDialog::bind_entry(QLineEdit* entry, std::string& var) {
  QObject::connect(entry, &QLineEdit::textChanged, context_.get(),
                   [&var](const QString& t) { var = ss(t); });
}

void SettingsDialog::attach_hint(QLineEdit* entry, std::string& var, const std::string& hint) {
  auto* filter = new HintFilter(context_.get(), qs(hint));
  entry->installEventFilter(filter);
  QObject::connect(entry, &QLineEdit::textChanged, filter, [&var, filter](const QString& t) {
    if (!filter->showing) var = ss(t);
  });
  filter->show_hint(entry);
}

QLineEdit* SettingsDialog::make_entry(QWidget* parent, std::string& var, int width_chars) {
  auto* entry = new QLineEdit(qs(var), parent);
  entry->setMinimumWidth(width_chars * char_width() + 8);
  return entry;
}

QLineEdit* SettingsDialog::add_label_entry(QWidget* frame, int row, const QString& label_text,
                                           std::string& var, std::optional<std::string> hint,
                                           bool readonly) {
  add_row_label(frame, row, label_text);
  QLineEdit* entry = make_entry(frame, var, 42);
  entry->setReadOnly(readonly);
  if (readonly) {
    // Look read-only as the platform draws it: the window's background instead of the white of
    // an entry one can type into.
    QPalette p = entry->palette();
    p.setColor(QPalette::Base, p.color(QPalette::Window));
    entry->setPalette(p);
  }
  grid_of(frame)->addWidget(entry, row, 1);
  if (hint && var.empty()) {
    attach_hint(entry, var, *hint);
  } else {
    bind_entry(entry, var);
  }
  return entry;
}

QWidget* SettingsDialog::make_spinbox(QWidget* parent, int64_t from, int64_t to, int width) {
  return new FreeSpinBox(parent, from, to, width);
}

void SettingsDialog::add_number_row(QWidget* frame, int row, std::string_view key,
                                    std::string& var) {
  const SettingRow& setting = setting_row(key);
  add_label_spinbox(frame, row, label_of(key), var, setting.bounds.min, setting.bounds.max)
      ->setObjectName(qs(key));
}

QWidget* SettingsDialog::add_label_spinbox(QWidget* frame, int row, const QString& label_text,
                                           std::string& var, int64_t from, int64_t to) {
  add_row_label(frame, row, label_text);
  auto* spin = static_cast<FreeSpinBox*>(make_spinbox(frame, from, to));
  spin->edit()->setText(qs(var));
  // Every change of the text, by arrow or by keyboard, is the field's value at once, so a
  // number typed just before Save counts.
  QObject::connect(spin->edit(), &QLineEdit::textChanged, context_.get(),
                   [&var](const QString& t) { var = ss(t); });
  grid_of(frame)->addWidget(spin, row, 1, Qt::AlignLeft);
  return spin;
}

QCheckBox* SettingsDialog::add_label_check(QWidget* frame, int row, const QString& label_text,
                                           bool& var) {
  auto* box = new QCheckBox(label_text, frame);
  box->setChecked(var);
  QObject::connect(box, &QCheckBox::toggled, context_.get(), [&var](bool on) { var = on; });
  grid_of(frame)->addWidget(box, row, 0, 1, 2, Qt::AlignLeft);
  return box;
}

QLineEdit* SettingsDialog::add_label_browse_entry(QWidget* frame, int row,
                                                  const QString& label_text, std::string& var,
                                                  std::function<void()> browse_fn) {
  add_row_label(frame, row, label_text);
  auto* holder = new QWidget(frame);
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(4);
  QLineEdit* entry = make_entry(holder, var, 36);
  bind_entry(entry, var);
  QPushButton* browse = make_button(holder, QStringLiteral("Browse..."), 9, char_width());
  QObject::connect(browse, &QPushButton::clicked, context_.get(), std::move(browse_fn));
  line->addWidget(entry, 1);
  line->addWidget(browse);
  grid_of(frame)->addWidget(holder, row, 1);
  return entry;
}

QLineEdit* SettingsDialog::add_url_row(QWidget* frame, int row, const QString& label_text,
                                       std::string& var, const std::string& hint,
                                       QPushButton*& button, QLabel*& status,
                                       std::function<void()> test_fn) {
  add_row_label(frame, row, label_text);
  auto* holder = new QWidget(frame);
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);
  QLineEdit* entry = make_entry(holder, var, 32);
  if (var.empty()) {
    attach_hint(entry, var, hint);
  } else {
    bind_entry(entry, var);
  }
  button = make_button(holder, QStringLiteral("Test"), 6, char_width());
  status = new QLabel(holder);
  // Room for the longest usual status, "Failed: " and a reason of TEST_REASON_CHARS characters,
  // so that it shows whole; a wider text still widens the label (and the window).
  const QFontMetrics fm(status->font());
  status->setMinimumWidth(
      std::max(20 * char_width(), fm.horizontalAdvance(QStringLiteral("Failed: ")) +
                                      static_cast<int>(kTestReasonChars) * fm.averageCharWidth()));
  QObject::connect(button, &QPushButton::clicked, context_.get(), std::move(test_fn));
  line->addWidget(entry, 1);
  line->addSpacing(4);
  line->addWidget(button);
  line->addSpacing(6);
  line->addWidget(status, 0, Qt::AlignLeft);
  grid_of(frame)->addWidget(holder, row, 1);
  return entry;
}

void SettingsDialog::add_help(QWidget* frame, int row, const QString& text, int wrap, int above,
                              int below, const char* colour) {
  auto* help = new QLabel(text, frame);
  help->setWordWrap(true);
  help->setFixedWidth(wrap_width(help, wrap));
  help->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  help->setContentsMargins(0, above, 0, below);
  // Grid cells do not grow for wrapped text on their own.
  help->setMinimumHeight(help->heightForWidth(help->width()));
  set_colour(help, QPalette::WindowText, colour);
  grid_of(frame)->addWidget(help, row, 0, 1, 2, Qt::AlignLeft);
}

void SettingsDialog::build_tab_connection(QTabWidget* nb) {
  QWidget* f = tab_frame(nb, QStringLiteral("Connection"));
  add_url_row(f, 0, label_of("api_url"), fields.var_api_url, std::string(kApiUrlHint), test_button,
              test_status_label, [this] { test_connection(); })
      ->setObjectName("api_url");
  add_number_row(f, 1, "api_interval", fields.var_api_interval);
  add_label_entry(f, 2, label_of("source_id"), fields.var_source_id,
                  source_id_hint(platform::host_name()))
      ->setObjectName("source_id");
  add_label_entry(f, 3, label_of("source_type"), fields.var_source_type, std::nullopt, true)
      ->setObjectName("source_type");
  add_label_entry(f, 4, label_of("local_timezone"), fields.var_local_timezone,
                  std::string(kTimezoneHint))
      ->setObjectName("local_timezone");
  add_help(f, 5,
           QStringLiteral("Used to convert MLG file timestamps (local time) to UTC for corvane."),
           340, 0, 4, kHelpColour);
  grid_of(f)->setRowStretch(6, 1);
}

void SettingsDialog::test_connection() {
  run_test(fields.var_api_url, test_button, test_status_label);
}

void SettingsDialog::test_qmr_connection() {
  run_test(fields.var_qmr_url, qmr_test_button, qmr_test_status_label);
}

void SettingsDialog::run_test(const std::string& var, QPushButton* button, QLabel* status) {
  auto show = [status](const TestStatus& s) {
    status->setText(qs(s.text));
    status->setToolTip(qs(s.full_text));
    set_colour(status, QPalette::WindowText, s.colour.c_str());
  };
  show(testing_status());
  // A disabled button hands its focus on to the next field, which would then take the next key
  // (a second Space to test again) as typing. The focus waits nowhere meanwhile and comes back.
  const bool had_focus = button->hasFocus();
  if (had_focus) button->clearFocus();
  button->setEnabled(false);
  // The request blocks this thread: draw the new state before it goes out.
  status->repaint();
  button->repaint();

  const std::optional<std::string> url = health_url(var);
  if (!url) {
    show(nothing_to_test_status());
  } else {
    try {
      HttpClient client;
      show(test_status(client.send(health_request(*url))));
    } catch (const std::exception& e) {
      show(test_error_status(e.what()));
    }
  }
  button->setEnabled(true);
  if (had_focus) button->setFocus(Qt::OtherFocusReason);
}

void SettingsDialog::build_tab_paths(QTabWidget* nb) {
  QWidget* f = tab_frame(nb, QStringLiteral("Paths"));
  add_label_browse_entry(f, 0, label_of("thordata_path"), fields.var_thordata_path, [this] {
    browse_thordata();
  })->setObjectName("thordata_path");
  add_label_browse_entry(f, 1, label_of("log_file"), fields.var_log_file, [this] {
    browse_log();
  })->setObjectName("log_file");
  grid_of(f)->setRowStretch(2, 1);
}

void SettingsDialog::build_tab_scanning(QTabWidget* nb) {
  QWidget* f = tab_frame(nb, QStringLiteral("Scanning"));
  add_number_row(f, 0, "scan_interval", fields.var_scan_interval);
  grid_of(f)->setRowStretch(1, 1);
}

void SettingsDialog::build_tab_logging(QTabWidget* nb) {
  QWidget* f = tab_frame(nb, QStringLiteral("Logging"));
  add_label_check(f, 0, label_of("enable_logging"), fields.var_enable_logging)
      ->setObjectName("enable_logging");
  add_number_row(f, 1, "log_retention_days", fields.var_log_retention_days);
  grid_of(f)->setRowStretch(2, 1);
}

void SettingsDialog::build_tab_forwarding(QTabWidget* nb) {
  QWidget* f = tab_frame(nb, QStringLiteral("QMR Forward"));
  add_label_check(f, 0, label_of("qmr_forward_enabled"), fields.var_qmr_enabled)
      ->setObjectName("qmr_forward_enabled");
  add_url_row(f, 1, label_of("qmr_url"), fields.var_qmr_url, std::string(kQmrUrlHint),
              qmr_test_button, qmr_test_status_label, [this] { test_qmr_connection(); })
      ->setObjectName("qmr_url");
  add_number_row(f, 2, "qmr_forward_interval", fields.var_qmr_forward_interval);
  add_number_row(f, 3, "qmr_quiescence_seconds", fields.var_qmr_quiescence);
  add_number_row(f, 4, "qmr_missing_report_grace_seconds", fields.var_qmr_grace);
  add_number_row(f, 5, "qmr_http_timeout", fields.var_qmr_http_timeout);
  add_number_row(f, 6, "qmr_max_forwards_per_pass", fields.var_qmr_max_per_pass);
  add_number_row(f, 7, "qmr_max_event_age_days", fields.var_qmr_max_age_days);
  add_label_browse_entry(f, 8, label_of("qmr_state_file"), fields.var_qmr_state_file, [this] {
    browse_state();
  })->setObjectName("qmr_state_file");
  add_help(f, 9,
           lines({"Forwards .IDFH (histogram) and .IDFW (waveform) event files plus their",
                  "TXT/<basename>.txt sidecars to a Pravik QMR server.",
                  "Idempotent: each file is tracked by sha256, so re-scans never re-POST.",
                  "If the TXT sidecar appears AFTER the binary was forwarded alone, the",
                  "next pass will re-forward so the relay can refresh the DB row with",
                  "device-authoritative PPV/ZCFreq/peak values.",
                  "State file blank \u2192 defaults to <log_dir>\\varnock_forwarded.json."}),
           420, 8, 4, kHelpColour);
  grid_of(f)->setRowStretch(10, 1);
}

void SettingsDialog::build_tab_mirror(QTabWidget* nb) {
  QWidget* f = tab_frame(nb, QStringLiteral("Mirror"));
  add_help(f, 0,
           lines({"Optional dual-send: post each heartbeat and event to a SECOND",
                  "(\"mirror\") server in addition to the primary. Best-effort \u2014 the",
                  "mirror can never delay or fail the primary. Leave blank to disable."}),
           420, 6, 8, kWelcomeColour);
  add_label_entry(f, 1, label_of("mirror_api_url"), fields.var_mirror_api_url)
      ->setObjectName("mirror_api_url");
  add_label_entry(f, 2, label_of("mirror_qmr_url"), fields.var_mirror_qmr_url)
      ->setObjectName("mirror_qmr_url");
  add_label_browse_entry(f, 3, label_of("mirror_qmr_state_file"), fields.var_mirror_qmr_state_file,
                         [this] { browse_mirror_state(); })
      ->setObjectName("mirror_qmr_state_file");
  add_help(f, 4,
           lines({"Mirror Corvane URL \u2192 base like http://192.168.1.60:8001 (heartbeats).",
                  "Mirror QMR URL \u2192 base like http://192.168.1.60:8200 (events).",
                  "The event mirror keeps its OWN state file, so nothing is lost while",
                  "the mirror is down \u2014 pending events are delivered once it returns.",
                  "A quick reachability check skips the mirror cleanly when unreachable,",
                  "so the primary is never slowed.",
                  "State file blank \u2192 defaults to <log_dir>\\varnock_forwarded_mirror.json."}),
           420, 8, 4, kHelpColour);
  grid_of(f)->setRowStretch(5, 1);
}

void SettingsDialog::build_tab_updates(QTabWidget* nb) {
  QWidget* f = tab_frame(nb, QStringLiteral("Updates"));
  add_row_label(f, 0, QStringLiteral("Current Version"));
  auto* version = new QLabel(QStringLiteral("v%1").arg(QString::fromLatin1(VERSION)), f);
  version->setObjectName("version");
  version->setFont(emphasised_font());
  grid_of(f)->addWidget(version, 0, 1, Qt::AlignLeft);

  add_row_label(f, 1, label_of("update_source"));
  auto* choices = new QWidget(f);
  auto* line = new QHBoxLayout(choices);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  auto* group = new QButtonGroup(choices);
  const std::pair<const char*, const char*> options[] = {
      {"Gitea (default)", "gitea"}, {"Custom URL", "url"}, {"Disabled", "disabled"}};
  for (const auto& [text, value] : options) {
    auto* radio = new QRadioButton(QString::fromUtf8(text), choices);
    radio->setObjectName(QStringLiteral("update_source_%1").arg(QString::fromUtf8(value)));
    radio->setChecked(fields.var_update_source == value);
    group->addButton(radio);
    line->addWidget(radio);
    const std::string choice = value;
    QObject::connect(radio, &QRadioButton::toggled, context_.get(), [this, choice](bool on) {
      if (!on) return;
      fields.var_update_source = choice;
      on_update_source_change();
    });
  }
  line->addStretch(1);
  grid_of(f)->addWidget(choices, 1, 1);

  add_row_label(f, 2, label_of("update_url"));
  update_url_entry_ = make_entry(f, fields.var_update_url, 42);
  update_url_entry_->setObjectName("update_url");
  bind_entry(update_url_entry_, fields.var_update_url);
  grid_of(f)->addWidget(update_url_entry_, 2, 1);

  add_help(f, 3,
           lines({"Gitea: checks the Gitea release page automatically every 5 minutes.",
                  "Custom URL: fetches version.txt and varnock.exe from a web",
                  "server \u2014 use when Gitea is not reachable (e.g. corvane URL).",
                  "Disabled: no automatic update checks. Remote push from corvane",
                  "still works when disabled."}),
           380, 4, 8, kHelpColour);
  grid_of(f)->setRowStretch(4, 1);
  on_update_source_change();
}

void SettingsDialog::on_update_source_change() {
  update_url_entry_->setEnabled(fields.var_update_source == "url");
}

void SettingsDialog::focus_field(const std::string& key) {
  auto* w = root->findChild<QWidget*>(qs(key));
  auto* tabs = root->findChild<QTabWidget*>(QStringLiteral("tabs"));
  if (w == nullptr || tabs == nullptr) return;
  for (int i = 0; i < tabs->count(); ++i) {
    if (tabs->widget(i)->isAncestorOf(w)) tabs->setCurrentIndex(i);
  }
  // The message box just closed: the window takes the keyboard back with the field focused.
  root->activateWindow();
  w->setFocus(Qt::OtherFocusReason);
  if (auto* entry = qobject_cast<QLineEdit*>(w)) entry->selectAll();
  if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) spin->selectAll();
}

void SettingsDialog::on_save() {
  const SaveValuesResult result = validate_and_map(fields);
  if (result.refused()) {
    QMessageBox::critical(root, QStringLiteral("Validation Error"), qs(result.error));
    focus_field(result.field);
    return;
  }
  if (!result.warning.empty() &&
      QMessageBox::warning(root, QStringLiteral("Validation Warning"), qs(result.warning),
                           QMessageBox::Yes | QMessageBox::No,
                           QMessageBox::No) != QMessageBox::Yes) {
    focus_field(result.field);
    return;
  }
  if (const ConfigSaveStatus status = save_settings_values(config_path, *result.values);
      !status.saved()) {
    QMessageBox::critical(root, QStringLiteral("Save Error"),
                          QStringLiteral("Could not write config.json:\n") + qs(status.error()));
    return;
  }
  saved = true;
  root->accept();
}

void SettingsDialog::on_cancel() {
  saved = false;
  root->reject();
}

void SettingsDialog::browse_thordata() {
  const std::string& var = fields.var_thordata_path;
  QFileDialog chooser(root, QStringLiteral("Select THORDATA Folder"));
  chooser.setFileMode(QFileDialog::Directory);
  chooser.setOption(QFileDialog::ShowDirsOnly, true);
  chooser.setDirectory(QDir::fromNativeSeparators(var.empty() ? root_folder() : qs(var)));
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
  root->findChild<QLineEdit*>(QStringLiteral("thordata_path"))
      ->setText(QDir::toNativeSeparators(chooser.selectedFiles().first()));
}

void SettingsDialog::browse_save_file(std::string& var, const char* key, const QString& title,
                                      const QString& suffix, const QStringList& filters,
                                      std::string_view default_name) {
  const ChooserStart start = chooser_start(var, default_name, ss(root_folder()));
  QFileDialog chooser(root, title);
  chooser.setAcceptMode(QFileDialog::AcceptSave);
  chooser.setFileMode(QFileDialog::AnyFile);
  chooser.setDefaultSuffix(suffix);
  chooser.setNameFilters(filters);
  if (!start.folder.empty()) chooser.setDirectory(QDir::fromNativeSeparators(qs(start.folder)));
  if (!start.file.empty()) chooser.selectFile(qs(start.file));
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
  root->findChild<QLineEdit*>(QString::fromLatin1(key))
      ->setText(QDir::toNativeSeparators(chooser.selectedFiles().first()));
}

void SettingsDialog::browse_log() {
  browse_save_file(fields.var_log_file, "log_file", QStringLiteral("Select Log File"),
                   QStringLiteral("log"),
                   {QStringLiteral("Log files (*.log)"), QStringLiteral("Text files (*.txt)"),
                    QStringLiteral("All files (*)")},
                   "varnock.log");
}

void SettingsDialog::browse_state() {
  browse_save_file(fields.var_qmr_state_file, "qmr_state_file",
                   QStringLiteral("Select QMR State File"), QStringLiteral("json"),
                   {QStringLiteral("JSON files (*.json)"), QStringLiteral("All files (*)")},
                   "varnock_forwarded.json");
}

void SettingsDialog::browse_mirror_state() {
  browse_save_file(fields.var_mirror_qmr_state_file, "mirror_qmr_state_file",
                   QStringLiteral("Select Mirror State File"), QStringLiteral("json"),
                   {QStringLiteral("JSON files (*.json)"), QStringLiteral("All files (*)")},
                   "varnock_forwarded_mirror.json");
}

}  // namespace varnock
