#pragma once
// The settings window, also the first-run wizard: seven tabs over the fields of settings_values.h,
// hint texts in empty entries, the two server Test buttons, file choosers, Save and Cancel.
// Qt widgets live on the GUI (main) thread only: show_dialog called from another thread hands
// the whole dialog to the main thread (blocking queued call) and waits there for its result, so
// the main thread must be running its event loop then.
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings_layout.h"
#include "settings/settings_values.h"

class QCheckBox;
class QDialog;
class QGridLayout;
class QLabel;
class QLineEdit;
class QObject;
class QPushButton;
class QTabWidget;
class QWidget;

namespace varnock {

// Shows the dialog modally, centred on the screen, and blocks until it closes. True when the
// user saved. Creates a QApplication for the call when none exists (then only from the thread
// that may own it, normally main()).
bool show_dialog(const std::string& config_path, bool wizard = false);

class SettingsDialog {
 public:
  // Fills `root` (title, widgets, modality, close box as Cancel) from the file at config_path.
  SettingsDialog(QDialog* root, std::string config_path, bool wizard);
  ~SettingsDialog();
  SettingsDialog(const SettingsDialog&) = delete;
  SettingsDialog& operator=(const SettingsDialog&) = delete;

  std::string config_path;
  bool wizard = false;
  bool saved = false;
  SettingsFields fields;  // the 24 fields, kept current by their widgets
  QDialog* root = nullptr;

  QPushButton* test_button = nullptr;
  QLabel* test_status_label = nullptr;
  QPushButton* qmr_test_button = nullptr;
  QLabel* qmr_test_status_label = nullptr;

  void browse_thordata();
  void browse_log();
  void browse_state();
  void browse_mirror_state();

 private:
  SettingsValues values_;
  QLineEdit* update_url_entry_ = nullptr;

  void build_vars();
  void build_ui();
  QWidget* tab_frame(QTabWidget* nb, const QString& title);
  // Draws one tab of the dialog's layout, row by row.
  void build_tab(QTabWidget* nb, const DialogTabLayout& tab);
  void add_row(QWidget* frame, int row, const DialogRow& data);
  void on_update_source_change();
  void on_save();
  void on_cancel();

  // Row builders; each returns the widget that holds the value. Value widgets are named after
  // their configuration key (QObject::objectName) so that tests and tools can find them.
  QLineEdit* add_label_entry(QWidget* frame, int row, const QString& label_text, std::string& var,
                             std::optional<std::string> hint = std::nullopt, bool readonly = false);
  QWidget* add_label_spinbox(QWidget* frame, int row, const QString& label_text, std::string& var,
                             int64_t from, int64_t to);
  QCheckBox* add_label_check(QWidget* frame, int row, const QString& label_text, bool& var);
  QLineEdit* add_label_browse_entry(QWidget* frame, int row, const QString& label_text,
                                    std::string& var, std::function<void()> browse_fn);
  QWidget* make_spinbox(QWidget* parent, int64_t from, int64_t to, int width = kSpinChars);

  // Context of every connection and event filter into this object: they end with it, whichever
  // of the object and its window goes first.
  std::unique_ptr<QObject> context_;

  QLineEdit* add_url_row(QWidget* frame, int row, const QString& label_text, std::string& var,
                         const std::string& hint, QPushButton*& button, QLabel*& status,
                         std::function<void()> test_fn);
  void add_help(QWidget* frame, int row, const QString& text, int wrap, int above, int below,
                std::string_view colour);
  void add_choices(QWidget* frame, int row, const DialogRow& data);
  void run_test(const std::string& var, QPushButton* button, QLabel* status);
  // Opens the row's chooser; a picked path replaces the entry's text.
  void browse(const DialogRow& data);
  void attach_hint(QLineEdit* entry, std::string& var, const std::string& hint);
  void bind_entry(QLineEdit* entry, std::string& var);
  QLineEdit* make_entry(QWidget* parent, std::string& var, int width_chars);
  // Shows the tab of the widget named after configuration key `key` and puts the focus there.
  void focus_field(const std::string& key);
  int char_width() const;
};

}  // namespace varnock
