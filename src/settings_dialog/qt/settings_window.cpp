/*
 * Builds the settings window from the shared layout table and keeps a SettingsFields struct in
 * step with its widgets. show_dialog makes sure a QApplication exists and that the work runs on
 * its thread, then creates a QDialog, lets SettingsDialog fill it and runs it modally. The
 * constructor loads the values into `fields` first; each row builder then binds its widget to a
 * reference into `fields`, so the struct holds the widgets' current text at every moment. Save
 * hands `fields` to validate_and_map and writes the result, while Cancel and the close box only
 * reject. context_ is the receiver of every connection and the owner of the event filters.
 */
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

#include "platform/platform.h"
#include "settings/settings_layout.h"

namespace varnock {
namespace {

// The window draws hint texts itself (the native one uses the system's cue banner).
constexpr std::string_view kHintColour = "grey";
// Colour an entry's text returns to once its hint is cleared.
constexpr std::string_view kTextColour = "black";

// Converts with an explicit length, so a string_view that is not null-terminated is read only up
// to its size.
QString qs(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<int>(s.size())); }
std::string ss(const QString& s) { return s.toUtf8().toStdString(); }
// Copies the widget's palette, changes the one role and sets it back, so the widget's other
// colours stay as they were.
void set_colour(QWidget* w, QPalette::ColorRole role, std::string_view colour) {
  QPalette p = w->palette();
  p.setColor(role, QColor(qs(colour)));
  w->setPalette(p);
}

// The application font at kEmphasisedPoints and bold; used by the wizard's welcome text and the
// version label.
QFont emphasised_font() {
  QFont f = QApplication::font();
  f.setPointSize(kEmphasisedPoints);
  f.setBold(true);
  return f;
}

// A spin box whose text is free: the arrows step within the range, but anything typed stays as
// typed and is judged on Save.
class FreeSpinBox : public QAbstractSpinBox {
 public:
  // from_ and to_ bound only what the arrows produce; width_chars sizes the box in widths of the
  // digit 0.
  FreeSpinBox(QWidget* parent, int64_t from, int64_t to, int width_chars)
      : QAbstractSpinBox(parent), from_(from), to_(to), width_chars_(width_chars) {
    setKeyboardTracking(true);
  }
  QLineEdit* edit() const { return lineEdit(); }

  // Reads the current text as an integer over a wide range, adds `steps` and clamps the sum into
  // [from_, to_]; text that does not parse restarts at from_. With to_ 60, "58" stepped by 5 gives
  // 63, clamped to 60; "abc" stepped either way gives from_. setText emits textChanged, so the
  // bound field follows the arrows as well as typing.
  void stepBy(int steps) override {
    const IntCheckResult r =
        check_int(ss(text()), "", -1'000'000'000'000'000'000LL, 1'000'000'000'000'000'000LL);
    const int64_t v = r.value ? std::clamp(*r.value + steps, from_, to_) : from_;
    lineEdit()->setText(QString::number(v));
  }

  // The content width is width_chars zeros plus 4 px, at the inner entry's own height;
  // sizeFromContents then adds the style's frame and arrow buttons. For 6 chars with a 7 px zero
  // that is 46 px of room for text.
  QSize sizeHint() const override {
    ensurePolished();
    const QFontMetrics fm(font());
    const int w = fm.horizontalAdvance(QLatin1Char('0')) * width_chars_ + 4;
    const int h = lineEdit()->sizeHint().height();
    QStyleOptionSpinBox opt;
    initStyleOption(&opt);
    return style()->sizeFromContents(QStyle::CT_SpinBox, &opt, QSize(w, h), this);
  }
  // Equal to sizeHint, so the grid never squeezes the box narrower than its digits.
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  // Both arrows stay enabled whatever the text, since free text has no value to compare with the
  // bounds; stepBy does the clamping.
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
  // One filter per entry, carrying that entry's hint text.
  HintFilter(QObject* parent, QString hint) : QObject(parent), hint_(std::move(hint)) {}
  // True while the hint text fills the entry; attach_hint's binding reads it to keep the hint out
  // of the field.
  bool showing = false;

  // showing is set before setText, so the textChanged that setText emits is ignored by the binding
  // and the field keeps its empty value.
  void show_hint(QLineEdit* entry) {
    showing = true;
    entry->setText(hint_);
    set_colour(entry, QPalette::Text, kHintColour);
  }

  bool eventFilter(QObject* obj, QEvent* e) override {
    // A widget being destroyed still gets its focus-out, but is no QLineEdit any more.
    auto* entry = qobject_cast<QLineEdit*>(obj);
    if (entry == nullptr) return false;
    // showing goes false before the clear, so the empty text reaches the field as "", the value it
    // already held.
    if (e->type() == QEvent::FocusIn && showing) {
      showing = false;
      entry->clear();
      set_colour(entry, QPalette::Text, kTextColour);
    } else if (e->type() == QEvent::FocusOut && !showing && entry->text().isEmpty()) {
      show_hint(entry);
    }
    // Never consumes the event: the entry still handles its own focus changes.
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
  // Runs the callback for a Close on a QDialog it watches and lets the close go on.
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() == QEvent::Close && qobject_cast<QDialog*>(obj) != nullptr) on_close_();
    return false;
  }

 private:
  std::function<void()> on_close_;
};

// Precondition: the frame's layout is the QGridLayout that tab_frame gives every tab; the
// static_cast does not check it.
QGridLayout* grid_of(QWidget* frame) { return static_cast<QGridLayout*>(frame->layout()); }

// Labels go in column 0, left and vertically centred; the value widget takes column 1.
QLabel* add_row_label(QWidget* frame, int row, const QString& text) {
  auto* label = new QLabel(text, frame);
  grid_of(frame)->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

// The minimum width is width_chars character widths plus 12 px of button padding.
QPushButton* make_button(QWidget* parent, std::string_view text, int width_chars, int char_w) {
  auto* b = new QPushButton(qs(with_access_key(text)), parent);
  b->setAutoDefault(false);  // Enter in an entry must not press Browse or Test
  b->setMinimumWidth(width_chars * char_w + 12);
  return b;
}

// Wrapping width for a label of explicit lines: `wrap` px, widened to the longest line so that
// a wider font than the one the widths were chosen for does not break the lines again.
int wrap_width(const QLabel* label, int wrap) {
  // Example: wrap 400 and a longest line of 420 px give 422; a longest line of 300 px keeps 400.
  const QFontMetrics fm(label->font());
  int widest = 0;
  for (const QString& l : label->text().split(QLatin1Char('\n'))) {
    widest = std::max(widest, fm.horizontalAdvance(l));
  }
  return std::max(wrap, widest + 2);
}

// Root of the file system in the platform's separators; the chooser's start when a field is empty.
QString root_folder() { return QDir::toNativeSeparators(QDir::rootPath()); }

}  // namespace

// When no application exists, one is owned for the duration of the call and destroyed on return.
bool show_dialog(const std::string& config_path, bool wizard) {
  std::unique_ptr<QApplication> own_app;
  if (QCoreApplication::instance() == nullptr) {
    // QApplication keeps references to argc and argv, so they must outlive it; static storage does
    // that.
    static int argc = 1;
    static char name[] = "varnock-settings";
    static char* argv[] = {name, nullptr};
    own_app = std::make_unique<QApplication>(argc, argv);
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (QThread::currentThread() != app->thread()) {
    // Widgets may only live on the GUI thread: run the dialog there and wait for it.
    bool result = false;
    // The call blocks this thread until the GUI thread has run the dialog, so the references the
    // lambda captures stay valid for its whole run.
    QMetaObject::invokeMethod(
        app, [&] { result = show_dialog(config_path, wizard); }, Qt::BlockingQueuedConnection);
    return result;
  }
  // A bare QCoreApplication cannot host widgets.
  if (qobject_cast<QApplication*>(app) == nullptr) {
    qWarning("show_dialog needs a QApplication");
    return false;
  }

  // The dialog object only borrows the window; declared first, the window is destroyed after it.
  QDialog window;
  SettingsDialog dialog(&window, config_path, wizard);
  // adjustSize lays the window out so that sizeHint gives the size the centring needs.
  window.adjustSize();
  const QSize size = window.sizeHint();
  // Falls back to the primary screen when the window has none yet; a screen's geometry may start
  // away from 0,0 on a multi-screen desktop, hence the added g.x() and g.y().
  if (QScreen* screen = window.screen() ? window.screen() : QGuiApplication::primaryScreen()) {
    const QRect g = screen->geometry();
    const WindowOrigin o = centred_origin(size.width(), size.height(), g.width(), g.height());
    window.move(g.x() + static_cast<int>(o.x), g.y() + static_cast<int>(o.y));
  }
  // exec runs a local event loop until Save accepts or Cancel, Escape or the close box rejects;
  // only on_save sets saved.
  window.exec();
  return dialog.saved;
}

// Order matters: the values are loaded, `fields` is built from them, and only then the widgets,
// which bind references into `fields` and take their starting text from it.
SettingsDialog::SettingsDialog(QDialog* root_window, std::string path, bool wizard_mode)
    : config_path(std::move(path)),
      wizard(wizard_mode),
      saved(false),
      root(root_window),
      context_(std::make_unique<QObject>()) {
  root->setWindowTitle(qs(window_title(wizard)));
  values_ = load_settings_values(config_path);
  build_vars();
  build_ui();
  // Not resizable: the layout pins the window to its requested size.
  root->layout()->setSizeConstraint(QLayout::SetFixedSize);
  root->setModal(true);
  // The filter lives in context_, so it ends with the dialog object even while the QDialog lives
  // on.
  root->installEventFilter(new CloseFilter(context_.get(), [this] { on_cancel(); }));
}

SettingsDialog::~SettingsDialog() = default;

void SettingsDialog::build_vars() { fields = initial_fields(values_); }

// Width of the digit 0 in the window's font; every width given in characters is multiplied by it.
int SettingsDialog::char_width() const {
  return QFontMetrics(root->font()).horizontalAdvance(QLatin1Char('0'));
}

void SettingsDialog::build_ui() {
  auto* outer = new QVBoxLayout(root);
  outer->setContentsMargins(10, 8, 10, 8);
  outer->setSpacing(0);

  // Only the wizard shows the welcome text above the tabs.
  if (wizard) {
    auto* welcome = new QLabel(qs(kWelcomeText), root);
    welcome->setObjectName("welcome");
    welcome->setWordWrap(true);
    welcome->setFont(emphasised_font());
    welcome->setFixedWidth(wrap_width(welcome, kWelcomeWrap));
    set_colour(welcome, QPalette::WindowText, kIntroColour);
    outer->addWidget(welcome, 0, Qt::AlignLeft);
    outer->addSpacing(8);
  }

  auto* nb = new QTabWidget(root);
  nb->setObjectName("tabs");
  for (const DialogTabLayout& tab : kDialogLayout) build_tab(nb, tab);
  // Runs once all tabs exist because it reads update_url_entry_, set when the update_url row is
  // built; it disables that entry unless the source loaded as "url".
  on_update_source_change();
  outer->addWidget(nb, 1);
  outer->addSpacing(10);

  const int cw = char_width();
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(0);
  buttons->addStretch(1);
  // Cancel is added before Save, so Save sits at the right edge after the stretch.
  QPushButton* cancel = make_button(root, kCancelText, kCancelButtonChars, cw);
  cancel->setObjectName("cancel");
  QPushButton* save = make_button(root, save_text(wizard), kSaveButtonChars, cw);
  save->setObjectName("save");
  buttons->addWidget(cancel);
  buttons->addSpacing(4);
  buttons->addWidget(save);
  outer->addLayout(buttons);
  // context_ as receiver ends these connections with the dialog object, even if the buttons
  // outlive it.
  QObject::connect(save, &QPushButton::clicked, context_.get(), [this] { on_save(); });
  QObject::connect(cancel, &QPushButton::clicked, context_.get(), [this] { on_cancel(); });

  // Start on the tabs, not in an entry, so that hint texts stay visible when the window opens.
  nb->setFocus();
}

QWidget* SettingsDialog::tab_frame(QTabWidget* nb, const QString& title) {
  auto* frame = new QWidget(nb);
  // Column 1 stretches, so value widgets take the spare width and labels keep theirs.
  auto* grid = new QGridLayout(frame);
  // 4 px frame margin plus the cells' own gaps (8 px at the sides, 4 px above and below).
  grid->setContentsMargins(12, 8, 12, 8);
  grid->setHorizontalSpacing(4);
  grid->setVerticalSpacing(8);
  grid->setColumnStretch(1, 1);
  nb->addTab(frame, title);
  return frame;
}

// var is a member of `fields`; the connection ends with context_, so it stops writing once the
// dialog object is gone.
void SettingsDialog::bind_entry(QLineEdit* entry, std::string& var) {
  QObject::connect(entry, &QLineEdit::textChanged, context_.get(),
                   [&var](const QString& t) { var = ss(t); });
}

void SettingsDialog::attach_hint(QLineEdit* entry, std::string& var, const std::string& hint) {
  // The filter is owned by context_ and is also the receiver of the binding, which copies text
  // into var only while no hint shows. show_hint runs last, after the binding exists, so the
  // hint's own textChanged is ignored.
  auto* filter = new HintFilter(context_.get(), qs(hint));
  entry->installEventFilter(filter);
  QObject::connect(entry, &QLineEdit::textChanged, filter, [&var, filter](const QString& t) {
    if (!filter->showing) var = ss(t);
  });
  filter->show_hint(entry);
}

QLineEdit* SettingsDialog::make_entry(QWidget* parent, std::string& var, int width_chars) {
  // Starts with the field's text; the minimum width is width_chars characters plus 8 px.
  auto* entry = new QLineEdit(qs(var), parent);
  entry->setMinimumWidth(width_chars * char_width() + 8);
  return entry;
}

QLineEdit* SettingsDialog::add_label_entry(QWidget* frame, int row, const QString& label_text,
                                           std::string& var, std::optional<std::string> hint,
                                           bool readonly) {
  // A hint is attached only when one is given and the field opened empty, so an entry loaded with
  // a value never shows one.
  add_row_label(frame, row, label_text);
  QLineEdit* entry = make_entry(frame, var, kEntryChars);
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
  // Returns QWidget*; add_label_spinbox relies on it being a FreeSpinBox.
  return new FreeSpinBox(parent, from, to, width);
}

QWidget* SettingsDialog::add_label_spinbox(QWidget* frame, int row, const QString& label_text,
                                           std::string& var, int64_t from, int64_t to) {
  // The field keeps the typed text as a string; only validate_and_map turns it into a number.
  add_row_label(frame, row, label_text);
  auto* spin = static_cast<FreeSpinBox*>(make_spinbox(frame, from, to));
  // The starting text is set before the binding exists, so it does not write back into var.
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
  // The box carries its own label text and spans both columns.
  auto* box = new QCheckBox(label_text, frame);
  box->setChecked(var);
  QObject::connect(box, &QCheckBox::toggled, context_.get(), [&var](bool on) { var = on; });
  grid_of(frame)->addWidget(box, row, 0, 1, 2, Qt::AlignLeft);
  return box;
}

QLineEdit* SettingsDialog::add_label_browse_entry(QWidget* frame, int row,
                                                  const QString& label_text, std::string& var,
                                                  std::function<void()> browse_fn) {
  // The entry stretches and the Browse button keeps its width; a picked path comes back through
  // the entry's binding.
  add_row_label(frame, row, label_text);
  auto* holder = new QWidget(frame);
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(4);
  QLineEdit* entry = make_entry(holder, var, kBrowseEntryChars);
  bind_entry(entry, var);
  QPushButton* browse = make_button(holder, kBrowseText, kBrowseButtonChars, char_width());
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
  // button and status are references to members of the dialog, so assigning them here lets the
  // Test callback built in add_row reach the widgets.
  add_row_label(frame, row, label_text);
  auto* holder = new QWidget(frame);
  auto* line = new QHBoxLayout(holder);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(0);
  QLineEdit* entry = make_entry(holder, var, kUrlEntryChars);
  if (var.empty()) {
    attach_hint(entry, var, hint);
  } else {
    bind_entry(entry, var);
  }
  button = make_button(holder, kTestText, kTestButtonChars, char_width());
  status = new QLabel(holder);
  // Room for the longest usual status, "Failed: " and a reason of TEST_REASON_CHARS characters,
  // so that it shows whole; a wider text still widens the label (and the window).
  const QFontMetrics fm(status->font());
  // Example: with kTestStatusChars 20 and a 7 px zero the floor is 140 px; if "Failed: " measures
  // 50 px and the average character 6 px, 30 reason characters need 230 px, so 230 wins.
  status->setMinimumWidth(std::max(kTestStatusChars * char_width(),
                                   fm.horizontalAdvance(QStringLiteral("Failed: ")) +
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
                              int below, std::string_view colour) {
  // above and below become the label's top and bottom margins, the only extra gaps between rows.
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

void SettingsDialog::build_tab(QTabWidget* nb, const DialogTabLayout& tab) {
  // The Qt window has no access keys on its tabs.
  QWidget* f = tab_frame(nb, qs(tab.title));
  int row = 0;
  for (const DialogRow& data : tab.rows) add_row(f, row++, data);
  // The stretch on the row after the last keeps the rows packed at the top of a taller tab.
  grid_of(f)->setRowStretch(row, 1);
}

// The grid spaces the rows evenly; only help texts take their own gaps above and below.
void SettingsDialog::add_row(QWidget* f, int row, const DialogRow& data) {
  // Each value widget is named after its key, so focus_field and browse can find it again.
  const QString label = qs(data.label);
  const QString key = qs(data.key);
  switch (data.kind) {
    case DialogRowKind::Entry: {
      // text_field gives a pointer to member, so var refers to the matching string inside
      // `fields`.
      std::string& var = fields.*text_field(data.key);
      QLineEdit* entry = add_label_entry(f, row, label, var, hint_text(data, platform::host_name()),
                                         data.read_only);
      entry->setObjectName(key);
      // Remembered for on_update_source_change.
      if (data.key == "update_url") update_url_entry_ = entry;
      break;
    }
    case DialogRowKind::Number:
      // Number rows bind a string field, not an integer: typed text is kept as is until Save.
      add_label_spinbox(f, row, label, fields.*text_field(data.key), data.bounds.min,
                        data.bounds.max)
          ->setObjectName(key);
      break;
    case DialogRowKind::Check:
      add_label_check(f, row, label, fields.*boolean_field(data.key))->setObjectName(key);
      break;
    case DialogRowKind::Browse:
      // The row is captured by reference, so the layout table must outlive the dialog.
      add_label_browse_entry(f, row, label, fields.*text_field(data.key), [this, &data] {
        browse(data);
      })->setObjectName(key);
      break;
    case DialogRowKind::Url: {
      // The Corvane row's Test widgets are test_button and test_status_label, the QMR row's the
      // qmr_ ones.
      const bool qmr = data.key == "qmr_url";
      QPushButton*& button = qmr ? qmr_test_button : test_button;
      QLabel*& status = qmr ? qmr_test_status_label : test_status_label;
      std::string& var = fields.*text_field(data.key);
      // Without a hint the empty string is passed; the Test lambda captures button and status by
      // reference because they are still null until add_url_row assigns them.
      add_url_row(f, row, label, var, hint_text(data, platform::host_name()).value_or(""), button,
                  status, [this, &var, &button, &status] { run_test(var, button, status); })
          ->setObjectName(key);
      break;
    }
    case DialogRowKind::Help:
      // Intro-coloured help uses kIntroColour, all other help kHelpColour.
      add_help(f, row, qs(data.text), data.wrap, data.above, data.below,
               data.colour == HelpColour::Intro ? kIntroColour : kHelpColour);
      break;
    case DialogRowKind::Version: {
      add_row_label(f, row, label);
      // It has no configuration key, so it is named "version".
      auto* version = new QLabel(qs(version_text()), f);
      version->setObjectName("version");
      version->setFont(emphasised_font());
      grid_of(f)->addWidget(version, row, 1, Qt::AlignLeft);
      break;
    }
    case DialogRowKind::Choices:
      add_choices(f, row, data);
      break;
  }
}

// Radio buttons are named key_value, such as update_source_url.
void SettingsDialog::add_choices(QWidget* f, int row, const DialogRow& data) {
  add_row_label(f, row, qs(data.label));
  auto* choices = new QWidget(f);
  auto* line = new QHBoxLayout(choices);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  // The group makes the radios exclusive; it is parented to the row widget.
  auto* group = new QButtonGroup(choices);
  std::string& var = fields.*text_field(data.key);
  for (const DialogChoice& option : data.choices) {
    auto* radio = new QRadioButton(qs(option.text), choices);
    radio->setObjectName(qs(data.key) + QLatin1Char('_') + qs(option.value));
    // Checked before its connection exists, so building the row neither writes var nor calls
    // on_update_source_change, whose entry may not exist yet.
    radio->setChecked(var == option.value);
    group->addButton(radio);
    line->addWidget(radio);
    // The value is copied, since option belongs to the loop.
    const std::string choice(option.value);
    QObject::connect(radio, &QRadioButton::toggled, context_.get(), [this, &var, choice](bool on) {
      // toggled also fires for the radio turned off; only the one turned on writes its value.
      if (!on) return;
      var = choice;
      on_update_source_change();
    });
  }
  line->addStretch(1);
  grid_of(f)->addWidget(choices, row, 1);
}

void SettingsDialog::run_test(const std::string& var, QPushButton* button, QLabel* status) {
  // One helper shows every status: the short text in the label, the full text as tooltip, in the
  // status's colour.
  auto show = [status](const TestStatus& s) {
    status->setText(qs(s.text));
    status->setToolTip(qs(s.full_text));
    set_colour(status, QPalette::WindowText, s.colour);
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

  // health_url yields nothing when there is nothing to test, such as a field still empty behind
  // its hint; no request goes out then.
  const std::optional<std::string> url = health_url(var);
  if (!url) {
    show(nothing_to_test_status());
  } else {
    try {
      // An exception from building or sending the request is shown as a failure and the code goes
      // on to re-enable the button.
      HttpClient client;
      show(test_status(client.send(health_request(*url))));
    } catch (const std::exception& e) {
      show(test_error_status(e.what()));
    }
  }
  // The button comes back enabled on every path, and the focus returns only if it had it before.
  button->setEnabled(true);
  if (had_focus) button->setFocus(Qt::OtherFocusReason);
}

void SettingsDialog::on_update_source_change() {
  // The entry is only disabled, not cleared, so its text is saved whatever the source.
  update_url_entry_->setEnabled(fields.var_update_source == "url");
}

void SettingsDialog::focus_field(const std::string& key) {
  // Found by its key name, which add_row gave it.
  auto* w = root->findChild<QWidget*>(qs(key));
  auto* tabs = root->findChild<QTabWidget*>(QStringLiteral("tabs"));
  if (w == nullptr || tabs == nullptr) return;
  // Selects the tab that contains the widget; each widget lives in one tab only.
  for (int i = 0; i < tabs->count(); ++i) {
    if (tabs->widget(i)->isAncestorOf(w)) tabs->setCurrentIndex(i);
  }
  // The message box just closed: the window takes the keyboard back with the field focused.
  root->activateWindow();
  w->setFocus(Qt::OtherFocusReason);
  if (auto* entry = qobject_cast<QLineEdit*>(w)) entry->selectAll();
  // A focused spin box passes the focus to its line edit; selecting all lets a retyped value
  // replace the old one.
  if (auto* spin = qobject_cast<QAbstractSpinBox*>(w)) spin->selectAll();
}

void SettingsDialog::on_save() {
  // One outcome per press: the first refused check, a warning to confirm, or the values to write.
  const SaveValuesResult result = validate_and_map(fields);
  if (result.refused()) {
    QMessageBox::critical(root, QStringLiteral("Validation Error"), qs(result.error));
    focus_field(result.field);
    return;
  }
  // The warning box defaults to No, and any answer but Yes, closing it included, returns to the
  // field without saving.
  if (!result.warning.empty() &&
      QMessageBox::warning(root, QStringLiteral("Validation Warning"), qs(result.warning),
                           QMessageBox::Yes | QMessageBox::No,
                           QMessageBox::No) != QMessageBox::Yes) {
    focus_field(result.field);
    return;
  }
  // A failed write keeps the dialog open with saved false; the fields keep their text.
  if (const ConfigSaveStatus status = save_settings_values(config_path, *result.values);
      !status.saved()) {
    QMessageBox::critical(root, QStringLiteral("Save Error"),
                          QStringLiteral("Could not write config.json:\n") + qs(status.error()));
    return;
  }
  // saved is set before accept, so show_dialog reads true once exec returns.
  saved = true;
  root->accept();
}

void SettingsDialog::on_cancel() {
  // reject ends exec; the close box reaches here through CloseFilter.
  saved = false;
  root->reject();
}

void SettingsDialog::browse(const DialogRow& data) {
  // Precondition: Browse rows carry a chooser; its folder flag picks a directory chooser,
  // otherwise a save-style file chooser.
  const FileChooser& c = *data.chooser;
  std::string& var = fields.*text_field(data.key);
  QFileDialog chooser(root, qs(c.title));
  if (c.folder) {
    chooser.setFileMode(QFileDialog::Directory);
    chooser.setOption(QFileDialog::ShowDirsOnly, true);
    chooser.setDirectory(QDir::fromNativeSeparators(var.empty() ? root_folder() : qs(var)));
  } else {
    // chooser_start splits the field into a start folder and a file name, using the default name
    // and the root folder where the field lacks them.
    const ChooserStart start = chooser_start(var, c.default_name, ss(root_folder()));
    // Save mode lets the user name a file that does not exist yet; the default suffix is appended
    // to a name typed without one.
    chooser.setAcceptMode(QFileDialog::AcceptSave);
    chooser.setFileMode(QFileDialog::AnyFile);
    chooser.setDefaultSuffix(qs(c.extension));
    QStringList filters;
    for (const FileType& type : c.types) {
      // Qt's "*.*" would pass only names with a dot.
      const QString pattern = type.pattern == "*.*" ? QStringLiteral("*") : qs(type.pattern);
      filters << qs(type.name) + QStringLiteral(" (") + pattern + QLatin1Char(')');
    }
    chooser.setNameFilters(filters);
    if (!start.folder.empty()) chooser.setDirectory(QDir::fromNativeSeparators(qs(start.folder)));
    if (!start.file.empty()) chooser.selectFile(qs(start.file));
  }
  // A cancelled chooser or an empty selection leaves the field as it was.
  if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) return;
  // The path goes into the entry, found by the row's key, and its binding then updates the field.
  root->findChild<QLineEdit*>(qs(data.key))
      ->setText(QDir::toNativeSeparators(chooser.selectedFiles().first()));
}

// Each opens the chooser of the layout row with that key.
void SettingsDialog::browse_thordata() { browse(dialog_row("thordata_path")); }
void SettingsDialog::browse_log() { browse(dialog_row("log_file")); }
void SettingsDialog::browse_state() { browse(dialog_row("qmr_state_file")); }
void SettingsDialog::browse_mirror_state() { browse(dialog_row("mirror_qmr_state_file")); }

}  // namespace varnock
