/*
 * Exercises the Qt settings window end to end against a config file in a temporary directory. A
 * fixture opens the dialog on a fresh QDialog, finds widgets by their key names and presses Save,
 * while helpers poll for the message boxes and file choosers the code opens and answer them from a
 * timer. Other tests drive show_dialog itself, from the main thread and from a second one, and
 * point the Test buttons at a loopback health server that records its requests.
 */
#include "settings_dialog/qt/settings_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "env_guard.h"
#include "loopback_server.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// One QApplication for the whole test program, on the main thread.
class QtEnvironment : public ::testing::Environment {
 public:
  // One application serves every test; the argument storage is static because QApplication keeps
  // references to it.
  void SetUp() override {
    static int argc = 1;
    static char name[] = "varnock_settings_dialog_tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  // Destroys the application after the last test.
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};
// Registered during static initialisation so the application exists before any test runs; gtest
// takes ownership of the environment.
[[maybe_unused]] const auto* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

std::string text_of(const QString& s) { return s.toUtf8().toStdString(); }

// Runs `action` while answering each modal window of type T it opens with `answer`; returns how
// many were answered.
template <typename T>
int answering(const std::function<void()>& action, const std::function<void(T*)>& answer) {
  // A modal window runs its own event loop inside `action`, so an answer cannot wait until the
  // call returns; a 5 ms timer firing inside that loop looks for the window instead.
  int answered = 0;
  QTimer timer;
  timer.setInterval(5);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* w = qobject_cast<T*>(QApplication::activeModalWidget());
    // A window that is not yet visible is left for a later tick, so each one is answered once it
    // shows.
    if (w == nullptr || !w->isVisible()) return;
    ++answered;
    answer(w);
  });
  timer.start();
  action();
  return answered;
}

struct Box {
  std::string title;
  std::string text;
};

// The message boxes `action` opens, each closed with OK, or with `answer` when it asks.
std::vector<Box> boxes_of(const std::function<void()>& action,
                          QMessageBox::StandardButton answer = QMessageBox::Yes) {
  // Each box's title and text are recorded before it is closed.
  std::vector<Box> seen;
  answering<QMessageBox>(action, [&](QMessageBox* box) {
    seen.push_back({text_of(box->windowTitle()), text_of(box->text())});
    // A box without the requested button, such as a plain error box, is closed as OK.
    if (QAbstractButton* b = box->button(answer)) {
      b->click();
    } else {
      box->done(QMessageBox::Ok);
    }
  });
  return seen;
}

class SettingsWindowTest : public ::testing::Test {
 protected:
  SettingsWindowTest() {
    // LOCALAPPDATA points into the temporary directory, so defaults derived from it, the log file
    // among them, land there.
    env_.set("LOCALAPPDATA", dir_.sub("appdata"));
    config_ = dir_.sub("Varnock/config.json");
  }
  ~SettingsWindowTest() override {
    // A shown window is hidden first; dialog_ is destroyed before root_, being declared after it.
    if (dialog_) root_->hide();
  }

  SettingsDialog& open(bool wizard = false) {
    root_ = std::make_unique<QDialog>();
    // The dialog borrows root_, which the fixture keeps alive.
    dialog_ = std::make_unique<SettingsDialog>(root_.get(), config_, wizard);
    root_->show();
    root_->activateWindow();
    // The window must be active for focus events, which the hints and focus_field depend on.
    EXPECT_TRUE(QTest::qWaitForWindowActive(root_.get()));
    return *dialog_;
  }

  template <typename T = QLineEdit>
  T* widget(const char* name) {
    T* w = root_->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QLineEdit* spin_edit(const char* name) {
    // The spin box's inner line edit holds the text the field is bound to.
    return widget<QAbstractSpinBox>(name)->findChild<QLineEdit*>();
  }
  QPushButton* button(const char* name) { return widget<QPushButton>(name); }
  // Presses Save, answering Yes where it asks; the boxes it showed.
  std::vector<Box> save(QMessageBox::StandardButton answer = QMessageBox::Yes) {
    std::vector<Box> seen =
        boxes_of([&] { QTest::mouseClick(button("save"), Qt::LeftButton); }, answer);
    QApplication::processEvents();  // the window active again after the box
    return seen;
  }
  int current_tab() { return widget<QTabWidget>("tabs")->currentIndex(); }
  // The focus is in `w` once the window is active again after a box.
  static bool gets_focus(QWidget* w) {
    // The focus comes back only once the window is active again after its box, hence the wait of
    // up to 5 s.
    return QTest::qWaitFor([&] { return w->hasFocus(); }, 5000);
  }

  // Puts the focus into `w` the way a click would, on its tab.
  void focus(QWidget* w) {
    // A widget on a hidden tab cannot take the focus, so its tab is shown first.
    QTabWidget* tabs = widget<QTabWidget>("tabs");
    for (int i = 0; i < tabs->count(); ++i) {
      if (tabs->widget(i)->isAncestorOf(w)) tabs->setCurrentIndex(i);
    }
    // The FocusIn this sends is what removes a showing hint.
    w->setFocus(Qt::MouseFocusReason);
    QApplication::processEvents();
    EXPECT_TRUE(w->hasFocus());
  }

  test::EnvGuard env_;
  test::TempDir dir_;
  std::string config_;
  std::unique_ptr<QDialog> root_;
  std::unique_ptr<SettingsDialog> dialog_;
};

TEST_F(SettingsWindowTest, WizardAndSettingsModes) {
  SettingsDialog& wizard = open(true);
  EXPECT_EQ(text_of(wizard.root->windowTitle()), "Varnock v0.4.1 \u2014 Setup");
  // The ampersand doubled in the button text is an escaped one.
  EXPECT_EQ(text_of(button("save")->text()), "Save && Start");  // "&&" draws one "&"
  QLabel* welcome = widget<QLabel>("welcome");
  ASSERT_NE(welcome, nullptr);
  EXPECT_EQ(text_of(welcome->text()),
            "Welcome to Varnock!\n\nNo configuration file was found. Please review the settings "
            "below\nand click \"Save & Start\" when you are ready.");
  QTabWidget* tabs = widget<QTabWidget>("tabs");
  std::vector<std::string> titles;
  for (int i = 0; i < tabs->count(); ++i) titles.push_back(text_of(tabs->tabText(i)));
  EXPECT_EQ(titles, (std::vector<std::string>{"Connection", "Paths", "Scanning", "Logging",
                                              "QMR Forward", "Mirror", "Updates"}));
  EXPECT_EQ(text_of(widget<QLabel>("version")->text()), "v0.4.1");
  // Not resizable.
  EXPECT_EQ(root_->minimumSize(), root_->maximumSize());

  // Here the window goes first and the dialog object after it; connections and filters end with
  // context_ either way.
  root_.reset();
  dialog_.reset();
  open(false);
  EXPECT_EQ(text_of(root_->windowTitle()), "Varnock v0.4.1 \u2014 Settings");
  EXPECT_EQ(text_of(button("save")->text()), "Save");
  EXPECT_EQ(root_->findChild<QLabel*>(QStringLiteral("welcome")), nullptr);
}

TEST_F(SettingsWindowTest, FieldsAreFilledFromTheFile) {
  // Values on disk in loose forms: "YES" and 1.0 for booleans, "URL" in capitals, a float for an
  // interval.
  write_file(config_, R"({
    "api_url": "http://10.1.1.1:8000/api/series4/heartbeat", "api_interval": 120,
    "source_id": "QUARRY-7", "scan_interval": 300.0, "enable_logging": "YES",
    "qmr_forward_enabled": 1.0, "update_source": "URL", "update_url": "http://u:9000",
    "qmr_url": "http://10.1.1.1:8200", "thordata_path": "D:\\THOR"})");
  open();
  // api_url shows without the heartbeat path written in the file.
  EXPECT_EQ(text_of(widget("api_url")->text()), "http://10.1.1.1:8000");
  EXPECT_EQ(text_of(spin_edit("api_interval")->text()), "120");
  // The float stays as loaded text; only Save converts it.
  EXPECT_EQ(text_of(spin_edit("scan_interval")->text()), "300.0");
  EXPECT_EQ(text_of(widget("source_id")->text()), "QUARRY-7");
  EXPECT_TRUE(widget("source_type")->isReadOnly());
  EXPECT_EQ(text_of(widget("thordata_path")->text()), "D:\\THOR");
  EXPECT_TRUE(widget<QCheckBox>("enable_logging")->isChecked());
  // 1.0 is not taken as true, unlike "YES".
  EXPECT_FALSE(widget<QCheckBox>("qmr_forward_enabled")->isChecked());
  EXPECT_TRUE(widget<QRadioButton>("update_source_url")->isChecked());
  EXPECT_TRUE(widget("update_url")->isEnabled());
  // log_file is not in the file; its default comes from the LOCALAPPDATA the fixture set.
  EXPECT_EQ(text_of(widget("log_file")->text()),
            join_path(dir_.sub("appdata"), "Varnock/agent_logs/varnock.log"));
}

TEST_F(SettingsWindowTest, HintTextsComeAndGoWithTheFocusButAreNeverValues) {
  SettingsDialog& d = open(true);
  const QColor grey(QStringLiteral("grey"));
  QLineEdit* api = widget("api_url");
  QLineEdit* source = widget("source_id");
  QLineEdit* qmr = widget("qmr_url");
  QLineEdit* zone = widget("local_timezone");
  // The wizard opens with no file, so empty entries show their hints while the fields stay empty.
  EXPECT_EQ(text_of(api->text()), kApiUrlHint);
  EXPECT_EQ(text_of(qmr->text()), kQmrUrlHint);
  EXPECT_EQ(text_of(source->text()).rfind("Defaults to hostname (", 0), 0u);
  for (QLineEdit* e : {api, source, qmr}) EXPECT_EQ(e->palette().color(QPalette::Text), grey);
  // local_timezone opened with a default value and so has no hint.
  EXPECT_EQ(text_of(zone->text()), "America/New_York");
  EXPECT_NE(zone->palette().color(QPalette::Text), grey);
  EXPECT_EQ(d.fields.var_api_url, "");
  EXPECT_EQ(d.fields.var_source_id, "");

  focus(api);
  EXPECT_EQ(api->text(), QString());
  EXPECT_EQ(api->palette().color(QPalette::Text), QColor(Qt::black));
  // Typed text reaches the field at once, with no hint mixed in.
  QTest::keyClicks(api, "http://10.9.9.9:8000/");
  EXPECT_EQ(d.fields.var_api_url, "http://10.9.9.9:8000/");
  // Clearing an entry that has the focus shows no hint; leaving it empty does.
  api->clear();
  focus(zone);  // leaving the emptied entry brings the hint back
  EXPECT_EQ(text_of(api->text()), kApiUrlHint);
  EXPECT_EQ(api->palette().color(QPalette::Text), grey);
  EXPECT_EQ(d.fields.var_api_url, "");

  // An entry that opened with a value never shows a hint.
  zone->clear();
  focus(api);
  EXPECT_EQ(zone->text(), QString());
  EXPECT_EQ(d.fields.var_local_timezone, "");

  // Save writes the hinted entries as empty and the emptied zone as its default (once the user
  // accepted the default THORDATA folder, which this machine lacks).
  const std::vector<Box> seen = save();
  // The only box is the warning about the THORDATA folder, answered Yes by save().
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "Validation Warning");
  ASSERT_TRUE(d.saved);
  const auto written = nlohmann::ordered_json::parse(read_file(config_));
  EXPECT_EQ(written["api_url"], "");
  EXPECT_EQ(written["source_id"], "");
  EXPECT_EQ(written["qmr_url"], "");
  EXPECT_EQ(written["local_timezone"], "America/New_York");
}

TEST_F(SettingsWindowTest, SaveWritesTheExactFileWithWhatWasTyped) {
  // Keys the layout does not know are expected to vanish from the written file.
  write_file(config_, R"({"debug": true, "extra": 1, "api_timeout": 10,
                          "mirror_api_url": "http://m:8001/api/series4/heartbeat"})");
  SettingsDialog& d = open();
  QLineEdit* scan = spin_edit("scan_interval");
  focus(scan);
  scan->selectAll();
  // Spaces around and a leading zero are typed; the expected value below is 45.
  QTest::keyClicks(scan, " 045 ");  // typed, Save pressed without leaving the box
  QLineEdit* qmr = widget("qmr_url");
  focus(qmr);
  QTest::keyClicks(qmr, "http://10.2.2.2:8200///");
  // The check box and radio are clicked, so they change through their toggled bindings.
  QTest::mouseClick(widget<QCheckBox>("qmr_forward_enabled"), Qt::LeftButton);
  QTest::mouseClick(widget<QRadioButton>("update_source_disabled"), Qt::LeftButton);
  save();
  ASSERT_TRUE(d.saved);
  EXPECT_FALSE(root_->isVisible());
  EXPECT_EQ(root_->result(), QDialog::Accepted);

  // The expected content starts from what loading the same file yields, with the edits applied;
  // api_timeout 10 on disk is expected back as 5.
  SettingsValues expected = load_settings_values(config_);
  expected.erase("debug");
  expected.erase("extra");
  expected["scan_interval"] = 45;
  expected["api_timeout"] = 5;
  expected["qmr_url"] = "http://10.2.2.2:8200";
  expected["qmr_forward_enabled"] = true;
  expected["update_source"] = "disabled";
  // The written order puts the two qmr_max_* keys before qmr_state_file.
  SettingsValues ordered = SettingsValues::object();
  // ordered_json keeps insertion order, so this list fixes the key order the written file must
  // have.
  for (const char* key : {"thordata_path",
                          "scan_interval",
                          "api_url",
                          "api_timeout",
                          "api_interval",
                          "source_id",
                          "source_type",
                          "local_timezone",
                          "enable_logging",
                          "log_file",
                          "log_retention_days",
                          "update_source",
                          "update_url",
                          "qmr_forward_enabled",
                          "qmr_url",
                          "qmr_forward_interval",
                          "qmr_quiescence_seconds",
                          "qmr_missing_report_grace_seconds",
                          "qmr_http_timeout",
                          "qmr_max_forwards_per_pass",
                          "qmr_max_event_age_days",
                          "qmr_state_file",
                          "mirror_api_url",
                          "mirror_qmr_url",
                          "mirror_qmr_state_file",
                          "heartbeat_agent_state"}) {
    ordered[key] = expected[key];
  }
  // Byte-for-byte comparison with the pretty-printed text and its CRLF line ends.
  EXPECT_EQ(read_file(config_), json_pretty_crlf(ordered));
}

TEST_F(SettingsWindowTest, SpinBoxArrowsKeepToTheRangeButTypingIsFree) {
  SettingsDialog& d = open();
  auto* spin = widget<QAbstractSpinBox>("qmr_quiescence_seconds");
  QLineEdit* edit = spin->findChild<QLineEdit*>();
  // Text set directly emits textChanged, so the field follows without any focus.
  edit->setText(QStringLiteral("58"));
  // 58 + 5 = 63, clamped to the top of this field's range, 60.
  spin->stepBy(5);
  EXPECT_EQ(edit->text(), QStringLiteral("60"));
  EXPECT_EQ(d.fields.var_qmr_quiescence, "60");
  edit->setText(QStringLiteral("abc"));
  EXPECT_EQ(d.fields.var_qmr_quiescence, "abc");
  // "abc" does not parse, so the arrow restarts at the bottom of the range, 1.
  spin->stepBy(-1);
  EXPECT_EQ(edit->text(), QStringLiteral("1"));
}

TEST_F(SettingsWindowTest, ValidationAndSaveErrorsKeepTheDialogOpen) {
  SettingsDialog& d = open();
  // An existing folder avoids the THORDATA warning, so only refusals show.
  widget("thordata_path")->setText(QString::fromStdString(dir_.str()));
  spin_edit("scan_interval")->setText(QStringLiteral("5"));
  // "4.5" is not an integer; scan interval 5 is out of range too, but only the first failing check
  // is reported.
  spin_edit("api_interval")->setText(QStringLiteral("4.5"));
  auto press_save = [&] { QTest::mouseClick(button("save"), Qt::LeftButton); };

  // Pressed on the Updates tab, the box takes the user to the field it names.
  widget<QTabWidget>("tabs")->setCurrentIndex(6);
  std::vector<Box> seen = boxes_of(press_save);
  ASSERT_EQ(seen.size(), 1u);  // one box per press: the first failing check
  EXPECT_EQ(seen[0].title, "Validation Error");
  EXPECT_EQ(seen[0].text, "API Interval must be an integer (got: '4.5').");
  // api_interval is on tab 0, Connection.
  EXPECT_EQ(current_tab(), 0);
  EXPECT_TRUE(gets_focus(spin_edit("api_interval")));
  spin_edit("api_interval")->setText(QStringLiteral("60"));
  seen = boxes_of(press_save);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, "Scan Interval must be between 10 and 3600 (got 5).");
  // Scan Interval lives on tab 2, Scanning.
  EXPECT_EQ(current_tab(), 2);
  EXPECT_TRUE(gets_focus(spin_edit("scan_interval")));
  EXPECT_FALSE(fs::exists(config_));
  EXPECT_TRUE(root_->isVisible());
  EXPECT_EQ(text_of(spin_edit("scan_interval")->text()), "5");  // fields keep their text

  spin_edit("scan_interval")->setText(QStringLiteral("10"));
  // A file where the config's folder must be makes the write fail.
  write_file(dir_.sub("blocker"), "a file where a folder is needed");
  // config_path is a public member, so the test can redirect the save.
  d.config_path = dir_.sub("blocker/config.json");
  seen = boxes_of(press_save);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "Save Error");
  EXPECT_EQ(seen[0].text.rfind("Could not write config.json:\n", 0), 0u) << seen[0].text;
  EXPECT_NE(seen[0].text.find("Not a directory"), std::string::npos) << seen[0].text;
  EXPECT_FALSE(d.saved);
  EXPECT_TRUE(root_->isVisible());
}

// Settings that cannot work are refused with a box naming the field, which then has the focus
// on its tab, wherever Save was pressed from.
TEST_F(SettingsWindowTest, RefusedSettingsTakeTheUserToTheField) {
  // Each case breaks one field; tab is the tab that must show after the refusal.
  struct Case {
    const char* field;
    int tab;
    std::function<void()> edit;
    std::string message;
  };
  SettingsDialog& d = open();
  const std::vector<Case> cases = {
      {"api_url", 0,
       [&] {
         focus(widget("api_url"));  // takes the hint away, as a click does
         widget("api_url")->setText(QStringLiteral("10.0.0.5:8000"));
       },
       "Corvane URL must be an address beginning with http:// or https:// (got: "
       "'10.0.0.5:8000')."},
      {"local_timezone", 0,
       [&] { widget("local_timezone")->setText(QStringLiteral("America/NewYork")); },
       "Local Timezone 'America/NewYork' is not a known time zone. Did you mean "
       "America/New_York?"},
      {"qmr_url", 4, [&] { widget<QCheckBox>("qmr_forward_enabled")->setChecked(true); },
       "QMR URL is needed when QMR forwarding is enabled."},
      {"mirror_qmr_url", 5,
       [&] { widget("mirror_qmr_url")->setText(QStringLiteral("m.example:8200")); }, ""},
      {"update_url", 6,
       [&] {
         widget<QRadioButton>("update_source_url")->setChecked(true);
         widget("update_url")->clear();
       },
       "Update Server URL is needed when the update source is Custom URL."},
  };
  // A real folder, so no THORDATA warning comes between the refusals.
  widget("thordata_path")->setText(QString::fromStdString(dir_.str()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    c.edit();
    // Starting from Logging makes each switch of tab visible.
    widget<QTabWidget>("tabs")->setCurrentIndex(3);  // Logging: none of these fields is there
    const std::vector<Box> seen = save();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Validation Error");
    if (!c.message.empty()) {
      EXPECT_EQ(seen[0].text, c.message);
    }
    EXPECT_FALSE(d.saved);
    EXPECT_EQ(current_tab(), c.tab);
    EXPECT_TRUE(gets_focus(widget(c.field)));
    EXPECT_FALSE(fs::exists(config_));
    // Mended, the next press goes on to the next case's fault.
    widget(c.field)->setText(QStringLiteral("http://10.0.0.5:8000"));
    if (std::string(c.field) == "local_timezone") {
      widget(c.field)->setText(QStringLiteral("America/New_York"));
    }
    // A mirror is a second server: the primary's own address would make Save ask first.
    if (std::string(c.field) == "mirror_qmr_url") {
      widget(c.field)->setText(QStringLiteral("http://10.0.0.6:8200"));
    }
  }
  // With every case mended, Save shows no box at all and saves.
  EXPECT_TRUE(save().empty());
  EXPECT_TRUE(d.saved);
}

// A THORDATA folder that is not there is asked about: No stays on the field, Yes saves.
TEST_F(SettingsWindowTest, AMissingThordataFolderIsAskedAbout) {
  SettingsDialog& d = open();
  // The parent folder does not exist either, so the path is missing on this machine.
  const std::string missing = dir_.sub("mounted-later") + "/THORDATA";
  widget("thordata_path")->setText(QString::fromStdString(missing));
  // No keeps the dialog open on the Paths tab, index 1.
  std::vector<Box> seen = save(QMessageBox::No);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "Validation Warning");
  EXPECT_NE(seen[0].text.find(missing), std::string::npos) << seen[0].text;
  EXPECT_FALSE(d.saved);
  EXPECT_EQ(current_tab(), 1);
  EXPECT_TRUE(gets_focus(widget("thordata_path")));
  EXPECT_FALSE(fs::exists(config_));

  // Yes writes the path as given.
  seen = save(QMessageBox::Yes);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(d.saved);
  EXPECT_EQ(nlohmann::json::parse(read_file(config_))["thordata_path"], missing);
}

TEST_F(SettingsWindowTest, UpdateServerEntryFollowsTheChoiceAndIsAlwaysSaved) {
  // Source disabled, so the URL entry starts disabled but with its text.
  write_file(config_, R"({"update_source": "disabled", "update_url": "http://u:9000"})");
  SettingsDialog& d = open();
  QLineEdit* url = widget("update_url");
  EXPECT_FALSE(url->isEnabled());
  QTest::mouseClick(widget<QRadioButton>("update_source_url"), Qt::LeftButton);
  EXPECT_TRUE(url->isEnabled());
  EXPECT_EQ(d.fields.var_update_source, "url");
  QTest::mouseClick(widget<QRadioButton>("update_source_gitea"), Qt::LeftButton);
  EXPECT_FALSE(url->isEnabled());
  // Switching away disables the entry but keeps its text, and Save still writes it.
  EXPECT_EQ(text_of(url->text()), "http://u:9000");
  save();
  const auto written = nlohmann::ordered_json::parse(read_file(config_));
  EXPECT_EQ(written["update_source"], "gitea");
  EXPECT_EQ(written["update_url"], "http://u:9000");
}

// Closes the dialog that show_dialog opens with `how`, after typing into it.
bool show_and_close(const std::string& path, const std::function<void(QDialog*)>& how) {
  // result starts true, so false shows that show_dialog really returned false.
  bool result = true;
  // answering catches the QDialog that show_dialog runs modally and edits it before closing it.
  answering<QDialog>([&] { result = show_dialog(path, false); },
                     [&](QDialog* dialog) {
                       auto* source = dialog->findChild<QLineEdit*>(QStringLiteral("source_id"));
                       source->setText(QStringLiteral("edited"));
                       how(dialog);
                     });
  return result;
}

TEST_F(SettingsWindowTest, CancelAndTheCloseBoxLeaveTheFileUntouched) {
  // The file's exact bytes are compared afterwards, so any rewrite would show.
  const std::string original = "{\"debug\": true,\n \"source_id\": \"kept\", \"thordata_path\": " +
                               nlohmann::json(dir_.str()).dump() + "}\n";
  write_file(config_, original);
  EXPECT_FALSE(show_and_close(
      config_, [](QDialog* d) { d->findChild<QPushButton*>(QStringLiteral("cancel"))->click(); }));
  EXPECT_EQ(read_file(config_), original);
  // close() goes through CloseFilter to on_cancel.
  EXPECT_FALSE(show_and_close(config_, [](QDialog* d) { d->close(); }));
  EXPECT_EQ(read_file(config_), original);
  // Escape rejects the dialog directly; saved stays false.
  EXPECT_FALSE(show_and_close(config_, [](QDialog* d) { QTest::keyClick(d, Qt::Key_Escape); }));
  EXPECT_EQ(read_file(config_), original);

  // The edit made in show_and_close is what Save writes.
  EXPECT_TRUE(show_and_close(
      config_, [](QDialog* d) { d->findChild<QPushButton*>(QStringLiteral("save"))->click(); }));
  EXPECT_EQ(nlohmann::json::parse(read_file(config_))["source_id"], "edited");
}

TEST_F(SettingsWindowTest, FromAnotherThreadTheDialogRunsOnTheMainThread) {
  std::atomic<bool> done{false};
  std::atomic<bool> result{true};
  // The caller blocks in show_dialog until the main thread has run the dialog.
  std::thread caller([&] {
    result = show_dialog(config_, true);
    done = true;
  });
  QThread* host = nullptr;
  QTimer timer;
  // The timer runs on the main thread, where the queued dialog must appear; it records the thread
  // owning the dialog and cancels it.
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (dialog == nullptr || !dialog->isVisible()) return;
    host = dialog->thread();
    dialog->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
  });
  timer.start(5);
  // qWaitFor spins the main event loop, which is what lets the blocking queued call run.
  EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 10000));
  caller.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(host, QApplication::instance()->thread());
  // Cancelled, with no file before, nothing is written.
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(SettingsWindowTest, ChoosersStartFromTheFieldAndStoreNativePaths) {
  // A space in the folder name checks that it is stored as is.
  const std::string folder = dir_.sub("thor data");
  fs::create_directories(folder);
  SettingsDialog& d = open();
  std::string title;
  int answered =
      answering<QFileDialog>([&] { d.browse_thordata(); },
                             [&](QFileDialog* chooser) {
                               title = text_of(chooser->windowTitle());
                               chooser->selectFile(QString::fromStdString(folder));
                               // accept() is a QDialog member; the cast calls it as the OK button
                               // would.
                               static_cast<QDialog*>(chooser)->accept();  // as the OK button does
                             });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(title, "Select THORDATA Folder");
  // The picked folder comes back in native separators.
  EXPECT_EQ(d.fields.var_thordata_path,
            text_of(QDir::toNativeSeparators(QString::fromStdString(folder))));

  const std::string log_dir = dir_.sub("logs");
  fs::create_directories(log_dir);
  // The entry's current path decides where the chooser starts and what it selects.
  widget("log_file")->setText(QString::fromStdString(join_path(log_dir, "agent.log")));
  QStringList filters;
  QString suffix;
  QString directory;
  QStringList selected;
  answered = answering<QFileDialog>([&] { d.browse_log(); },
                                    [&](QFileDialog* chooser) {
                                      title = text_of(chooser->windowTitle());
                                      filters = chooser->nameFilters();
                                      suffix = chooser->defaultSuffix();
                                      directory = chooser->directory().absolutePath();
                                      selected = chooser->selectedFiles();
                                      // Rejecting leaves the field as it was.
                                      chooser->reject();  // a cancelled chooser changes nothing
                                    });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(title, "Select Log File");
  // The "*.*" type appears as "*".
  EXPECT_EQ(filters, (QStringList{"Log files (*.log)", "Text files (*.txt)", "All files (*)"}));
  EXPECT_EQ(suffix, QStringLiteral("log"));
  EXPECT_EQ(text_of(directory), log_dir);
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(text_of(selected[0]), join_path(log_dir, "agent.log"));
  EXPECT_EQ(d.fields.var_log_file, join_path(log_dir, "agent.log"));

  // An empty field starts at the default file name; a picked name is stored.
  widget("qmr_state_file")->clear();
  answered =
      answering<QFileDialog>([&] { d.browse_state(); },
                             [&](QFileDialog* chooser) {
                               title = text_of(chooser->windowTitle());
                               selected = chooser->selectedFiles();
                               chooser->setDirectory(QString::fromStdString(log_dir));
                               chooser->selectFile(QStringLiteral("state"));
                               static_cast<QDialog*>(chooser)->accept();  // as the OK button does
                             });
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(title, "Select QMR State File");
  ASSERT_EQ(selected.size(), 1);
  EXPECT_EQ(text_of(QFileInfo(selected[0]).fileName()), "varnock_forwarded.json");
  // "state" has no suffix, so the chooser's default "json" is added.
  EXPECT_EQ(d.fields.var_qmr_state_file, join_path(log_dir, "state.json"));  // default suffix
}

// A health server with three answers under three base paths; records the paths it was asked.
class HealthServer {
 public:
  // Each handler records the request before answering: text, 204 with no body, a redirect to
  // /ok/health, or a 404.
  HealthServer()
      : server_([this](httplib::Server& s) {
          s.Get("/ok/health", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_content("ok", "text/plain");
          });
          s.Get("/empty/health", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 204;
          });
          s.Get("/moved/health", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.set_redirect("/ok/health");
          });
          s.Get("/missing/health", [this](const httplib::Request& req, httplib::Response& res) {
            record(req);
            res.status = 404;
          });
        }) {}
  std::string base() const { return server_.base_url(); }
  // Copied under the lock, since handlers record from the server's threads.
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  void record(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.push_back(req.method + " " + req.path);
  }
  std::mutex mu_;
  std::vector<std::string> paths_;
  test::LoopbackServer server_;
};

// Records the label's text and the button's state every time the label is painted.
class PaintRecorder : public QObject {
 public:
  // The filter stays installed for the recorder's lifetime, one loop pass in the test.
  PaintRecorder(QLabel* label, QPushButton* button) : label_(label), button_(button) {
    label->installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    // Only paint events are recorded; every event goes on to the label.
    if (e->type() == QEvent::Paint) painted.push_back({label_->text(), button_->isEnabled()});
    return false;
  }
  std::vector<std::pair<QString, bool>> painted;

 private:
  QLabel* label_;
  QPushButton* button_;
};

TEST_F(SettingsWindowTest, TestButtonsReportWhatTheHealthAddressAnswers) {
  HealthServer server;
  SettingsDialog& d = open();
  QLineEdit* api = widget("api_url");
  focus(api);  // takes the hint away, as a click into the entry does
  struct Case {
    std::string typed;
    std::string status;
    const char* colour;
  };
  // A port with nothing listening, for a refused connection.
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  const std::vector<Case> cases = {
      {server.base() + "/ok///", "Connected!", "green"},
      {server.base() + "/empty", "HTTP 204", "orange"},
      {server.base() + "/missing/", "Failed: Not Found", "red"},
      {server.base() + "/moved", "Connected!", "green"},
  };
  for (const Case& c : cases) {
    api->setText(QString::fromStdString(c.typed));
    // Paints still pending from the last case happen before the recorder starts.
    QApplication::processEvents();  // paints of the previous answer
    PaintRecorder recorder(d.test_status_label, d.test_button);
    QTest::mouseClick(d.test_button, Qt::LeftButton);
    EXPECT_EQ(text_of(d.test_status_label->text()), c.status) << c.typed;
    EXPECT_EQ(d.test_status_label->palette().color(QPalette::WindowText), QColor(c.colour));
    EXPECT_TRUE(d.test_button->isEnabled());
    // "Testing..." was on screen, with the button disabled, before the answer came.
    EXPECT_NE(std::find(recorder.painted.begin(), recorder.painted.end(),
                        std::make_pair(QStringLiteral("Testing..."), false)),
              recorder.painted.end());
  }
  // /moved is asked once and the redirect to /ok/health is followed, hence two entries for that
  // case.
  EXPECT_EQ(server.paths(),
            (std::vector<std::string>{"GET /ok/health", "GET /empty/health", "GET /missing/health",
                                      "GET /moved/health", "GET /ok/health"}));

  api->setText(QString::fromStdString(refused));
  QTest::mouseClick(d.test_button, Qt::LeftButton);
  const std::string failed = text_of(d.test_status_label->text());
  EXPECT_EQ(failed.rfind("Failed: ", 0), 0u) << failed;
  EXPECT_GT(failed.size(), 8u);
  // The reason after "Failed: " is cut to at most 30 characters.
  EXPECT_LE(failed.size(), 8u + 30u);
  EXPECT_EQ(d.test_status_label->palette().color(QPalette::WindowText), QColor("red"));
}

// Space on a focused Test button, twice: the second press tests again instead of reaching the
// next field, and no other widget takes the focus meanwhile.
TEST_F(SettingsWindowTest, KeyboardTestKeepsTheFocusOnTheButton) {
  HealthServer server;
  SettingsDialog& d = open();
  focus(widget("api_url"));
  widget("api_url")->setText(QString::fromStdString(server.base() + "/ok"));
  focus(d.test_button);
  std::vector<QWidget*> focused;
  // Every focus change is recorded while the button is pressed twice.
  const QMetaObject::Connection watch = QObject::connect(
      qApp, &QApplication::focusChanged, [&](QWidget*, QWidget* now) { focused.push_back(now); });

  for (int press = 1; press <= 2; ++press) {
    // The key goes to whichever widget holds the focus, as a real key would.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);  // where a key would go
    EXPECT_EQ(text_of(d.test_status_label->text()), "Connected!");
    EXPECT_TRUE(d.test_button->hasFocus()) << press;
  }
  QObject::disconnect(watch);
  // Only the button, or no widget, held the focus meanwhile.
  for (QWidget* w : focused)
    EXPECT_TRUE(w == nullptr || w == d.test_button) << text_of(w->objectName());
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"GET /ok/health", "GET /ok/health"}));
  // api_interval, the next field, had no space typed into it.
  EXPECT_EQ(text_of(spin_edit("api_interval")->text()), "300");
  EXPECT_EQ(d.fields.var_api_interval, "300");
}

// "Failed: " and a reason of 30 characters fit in the label, inside the window.
TEST_F(SettingsWindowTest, TestStatusShowsWhole) {
  SettingsDialog& d = open();
  focus(widget("qmr_url"));
  // A refused connection gives a reason long enough to be cut.
  widget("qmr_url")->setText(
      QStringLiteral("http://127.0.0.1:%1").arg(test::unused_loopback_port()));
  QTest::mouseClick(d.qmr_test_button, Qt::LeftButton);
  QApplication::processEvents();  // the layout follows the new text
  QLabel* status = d.qmr_test_status_label;
  // The shown text is "Failed: " plus exactly kTestReasonChars characters.
  ASSERT_EQ(text_of(status->text()).size(), 8u + kTestReasonChars) << text_of(status->text());
  // The whole reason is in the tooltip.
  const std::string tip = text_of(status->toolTip());
  // The tooltip starts with the shown text and holds more than it.
  EXPECT_EQ(tip.rfind(text_of(status->text()), 0), 0u) << tip;
  EXPECT_GT(tip.size(), text_of(status->text()).size()) << tip;
  // The label is wide enough for its text and ends inside the window.
  EXPECT_GE(status->contentsRect().width(),
            status->fontMetrics().horizontalAdvance(status->text()));
  EXPECT_LE(status->mapTo(root_.get(), QPoint(status->width(), 0)).x(), root_->width());
}

TEST_F(SettingsWindowTest, ReadOnlySourceTypeLooksReadOnly) {
  open();
  QLineEdit* source_type = widget("source_type");
  EXPECT_TRUE(source_type->isReadOnly());
  const QPalette p = source_type->palette();
  // Base matches Window for the read-only entry and differs from an editable one's.
  EXPECT_EQ(p.color(QPalette::Base), p.color(QPalette::Window));
  EXPECT_NE(p.color(QPalette::Base), widget("source_id")->palette().color(QPalette::Base));
}

TEST_F(SettingsWindowTest, TestWithTheHintShowingSendsNothing) {
  HealthServer server;
  SettingsDialog& d = open(true);
  // The wizard has no file, so qmr_url shows its hint and its field is empty; nothing reaches the
  // server.
  QTest::mouseClick(d.qmr_test_button, Qt::LeftButton);
  EXPECT_EQ(text_of(d.qmr_test_status_label->text()), "Enter a URL first");
  EXPECT_EQ(d.qmr_test_status_label->palette().color(QPalette::WindowText), QColor("orange"));
  EXPECT_TRUE(d.qmr_test_button->isEnabled());

  focus(widget("qmr_url"));
  widget("qmr_url")->setText(QString::fromStdString(server.base() + "/ok"));
  QTest::mouseClick(d.qmr_test_button, Qt::LeftButton);
  EXPECT_EQ(text_of(d.qmr_test_status_label->text()), "Connected!");
  // The QMR test changes only its own status label.
  EXPECT_EQ(text_of(d.test_status_label->text()), "");  // the other row is untouched
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"GET /ok/health"}));
}

}  // namespace
}  // namespace varnock
