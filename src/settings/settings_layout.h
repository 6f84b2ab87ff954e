#pragma once
// What the settings window shows, as data that the Qt and the Win32 window both draw: the seven
// tabs in order, each row's kind of control, setting, label, hint, range and gaps, the help and
// welcome texts, the file choosers, the title, button texts, widths and colours. Labels and
// ranges come from the settings table. Toolkit-free constant data; any thread.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "settings/settings_table.h"
#include "settings/settings_values.h"

namespace varnock {

enum class DialogRowKind {
  Entry,    // label and entry; optionally read-only or with a hint text
  Number,   // label and spin box over the setting's range
  Check,    // check box over both columns, its own text the label
  Browse,   // label, entry and "Browse..." button that opens the row's chooser
  Url,      // label, entry with hint text, "Test" button and its status
  Help,     // wrapped text over both columns
  Version,  // label and the program version in the emphasised font
  Choices,  // label and one radio button per choice, in one line
};

// The colour of a Help row's text.
enum class HelpColour { Help, Intro };

struct FileType {
  std::string_view name;
  std::string_view pattern;
};

// A Browse row's chooser. The start follows the field (chooser_start in settings_values.h).
struct FileChooser {
  bool folder = false;  // a folder chooser; else a save-file chooser
  std::string_view title;
  std::string_view extension;  // added when the user types none; without the dot
  std::span<const FileType> types;
  std::string_view default_name;  // offered when the field is empty
};

struct DialogChoice {
  std::string_view text;
  std::string_view value;
};

struct DialogRow {
  DialogRowKind kind = DialogRowKind::Entry;
  std::string_view key;          // the setting the row edits; empty for Help and Version rows
  std::string_view label;        // the settings table's label of `key`, or the Version row's
  std::string_view text;         // Help rows
  std::string_view hint;         // shown in grey while the entry is empty
  bool hint_names_host = false;  // the hint is source_id_hint() of the computer's name
  bool read_only = false;
  SettingBounds bounds;  // Number rows
  const FileChooser* chooser = nullptr;
  std::span<const DialogChoice> choices;
  HelpColour colour = HelpColour::Help;
  int wrap = 0;   // Help rows: wrapping width in px
  int above = 4;  // gaps in px
  int below = 4;
};

struct DialogTabLayout {
  DialogTab tab;
  std::string_view title;
  char access_key;  // the title's letter that Alt selects the tab with (the Win32 window)
  std::span<const DialogRow> rows;
};

// Widths in characters.
inline constexpr int kEntryChars = 42;
inline constexpr int kBrowseEntryChars = 36;
inline constexpr int kUrlEntryChars = 32;
inline constexpr int kSpinChars = 8;
inline constexpr int kBrowseButtonChars = 9;
inline constexpr int kTestButtonChars = 6;
inline constexpr int kTestStatusChars = 20;
inline constexpr int kSaveButtonChars = 14;
inline constexpr int kCancelButtonChars = 10;

inline constexpr std::string_view kIntroColour = "#1a5276";  // welcome text, Mirror intro
inline constexpr std::string_view kHelpColour = "#555555";
inline constexpr int kEmphasisedPoints = 9;  // bold: welcome text, version

inline constexpr std::string_view kWelcomeText =
    "Welcome to Varnock!\n"
    "\n"
    "No configuration file was found. Please review the settings below\n"
    "and click \"Save & Start\" when you are ready.";
inline constexpr int kWelcomeWrap = 460;

inline constexpr std::string_view kBrowseText = "Browse...";
inline constexpr std::string_view kTestText = "Test";
inline constexpr std::string_view kCancelText = "Cancel";

namespace detail {

constexpr DialogRow setting(DialogRowKind kind, std::string_view key) {
  DialogRow row;
  row.kind = kind;
  row.key = key;
  row.label = setting_row(key).label;
  row.bounds = setting_row(key).bounds;
  return row;
}

constexpr DialogRow entry(std::string_view key, std::string_view hint = {}) {
  DialogRow row = setting(DialogRowKind::Entry, key);
  row.hint = hint;
  return row;
}

constexpr DialogRow host_hint_entry(std::string_view key) {
  DialogRow row = entry(key, kSourceIdHintPrefix);
  row.hint_names_host = true;
  return row;
}

constexpr DialogRow read_only_entry(std::string_view key) {
  DialogRow row = entry(key);
  row.read_only = true;
  return row;
}

constexpr DialogRow url(std::string_view key, std::string_view hint) {
  DialogRow row = setting(DialogRowKind::Url, key);
  row.hint = hint;
  return row;
}

constexpr DialogRow browse(std::string_view key, const FileChooser& chooser) {
  DialogRow row = setting(DialogRowKind::Browse, key);
  row.chooser = &chooser;
  return row;
}

constexpr DialogRow with_gaps(DialogRow row, int above, int below) {
  row.above = above;
  row.below = below;
  return row;
}

constexpr DialogRow help(std::string_view text, int wrap, int above, int below,
                         HelpColour colour = HelpColour::Help) {
  DialogRow row;
  row.kind = DialogRowKind::Help;
  row.text = text;
  row.wrap = wrap;
  row.colour = colour;
  return with_gaps(row, above, below);
}

inline constexpr FileType kLogTypes[] = {
    {"Log files", "*.log"}, {"Text files", "*.txt"}, {"All files", "*.*"}};
inline constexpr FileType kJsonTypes[] = {{"JSON files", "*.json"}, {"All files", "*.*"}};

inline constexpr FileChooser kThordataChooser{true, "Select THORDATA Folder", {}, {}, {}};
inline constexpr FileChooser kLogChooser{false, "Select Log File", "log", kLogTypes, "varnock.log"};
inline constexpr FileChooser kStateChooser{false, "Select QMR State File", "json", kJsonTypes,
                                           "varnock_forwarded.json"};
inline constexpr FileChooser kMirrorStateChooser{false, "Select Mirror State File", "json",
                                                 kJsonTypes, "varnock_forwarded_mirror.json"};

inline constexpr DialogChoice kUpdateSources[] = {
    {"Gitea (default)", "gitea"}, {"Custom URL", "url"}, {"Disabled", "disabled"}};

inline constexpr DialogRow kConnectionRows[] = {
    url("api_url", kApiUrlHint),
    setting(DialogRowKind::Number, "api_interval"),
    host_hint_entry("source_id"),
    read_only_entry("source_type"),
    entry("local_timezone", kTimezoneHint),
    help("Used to convert MLG file timestamps (local time) to UTC for corvane.", 340, 0, 4),
};

inline constexpr DialogRow kPathsRows[] = {
    browse("thordata_path", kThordataChooser),
    browse("log_file", kLogChooser),
};

inline constexpr DialogRow kScanningRows[] = {
    setting(DialogRowKind::Number, "scan_interval"),
};

inline constexpr DialogRow kLoggingRows[] = {
    setting(DialogRowKind::Check, "enable_logging"),
    setting(DialogRowKind::Number, "log_retention_days"),
};

inline constexpr DialogRow kForwardingRows[] = {
    setting(DialogRowKind::Check, "qmr_forward_enabled"),
    url("qmr_url", kQmrUrlHint),
    setting(DialogRowKind::Number, "qmr_forward_interval"),
    setting(DialogRowKind::Number, "qmr_quiescence_seconds"),
    setting(DialogRowKind::Number, "qmr_missing_report_grace_seconds"),
    setting(DialogRowKind::Number, "qmr_http_timeout"),
    setting(DialogRowKind::Number, "qmr_max_forwards_per_pass"),
    setting(DialogRowKind::Number, "qmr_max_event_age_days"),
    browse("qmr_state_file", kStateChooser),
    help("Forwards .IDFH (histogram) and .IDFW (waveform) event files plus their\n"
         "TXT/<basename>.txt sidecars to a Pravik QMR server.\n"
         "Idempotent: each file is tracked by sha256, so re-scans never re-POST.\n"
         "If the TXT sidecar appears AFTER the binary was forwarded alone, the\n"
         "next pass will re-forward so the relay can refresh the DB row with\n"
         "device-authoritative PPV/ZCFreq/peak values.\n"
         "State file blank \u2192 defaults to <log_dir>\\varnock_forwarded.json.",
         420, 8, 4),
};

inline constexpr DialogRow kMirrorRows[] = {
    help("Optional dual-send: post each heartbeat and event to a SECOND\n"
         "(\"mirror\") server in addition to the primary. Best-effort \u2014 the\n"
         "mirror can never delay or fail the primary. Leave blank to disable.",
         420, 6, 8, HelpColour::Intro),
    entry("mirror_api_url"),
    entry("mirror_qmr_url"),
    browse("mirror_qmr_state_file", kMirrorStateChooser),
    help("Mirror Corvane URL \u2192 base like http://192.168.1.60:8001 (heartbeats).\n"
         "Mirror QMR URL \u2192 base like http://192.168.1.60:8200 (events).\n"
         "The event mirror keeps its OWN state file, so nothing is lost while\n"
         "the mirror is down \u2014 pending events are delivered once it returns.\n"
         "A quick reachability check skips the mirror cleanly when unreachable,\n"
         "so the primary is never slowed.\n"
         "State file blank \u2192 defaults to <log_dir>\\varnock_forwarded_mirror.json.",
         420, 8, 4),
};

constexpr DialogRow version_row() {
  DialogRow row;
  row.kind = DialogRowKind::Version;
  row.label = "Current Version";
  return with_gaps(row, 8, 2);
}

constexpr DialogRow choices(std::string_view key, std::span<const DialogChoice> options) {
  DialogRow row = with_gaps(setting(DialogRowKind::Choices, key), 8, 2);
  row.choices = options;
  return row;
}

inline constexpr DialogRow kUpdatesRows[] = {
    version_row(),
    choices("update_source", kUpdateSources),
    // Enabled only while the update source is "url".
    entry("update_url"),
    help("Gitea: checks the Gitea release page automatically every 5 minutes.\n"
         "Custom URL: fetches version.txt and varnock.exe from a web\n"
         "server \u2014 use when Gitea is not reachable (e.g. corvane URL).\n"
         "Disabled: no automatic update checks. Remote push from corvane\n"
         "still works when disabled.",
         380, 4, 8),
};

}  // namespace detail

// The tabs in the order the window shows them.
inline constexpr std::array<DialogTabLayout, 7> kDialogLayout{{
    {DialogTab::Connection, "Connection", 'C', detail::kConnectionRows},
    {DialogTab::Paths, "Paths", 'P', detail::kPathsRows},
    {DialogTab::Scanning, "Scanning", 'n', detail::kScanningRows},
    {DialogTab::Logging, "Logging", 'L', detail::kLoggingRows},
    {DialogTab::Forwarding, "QMR Forward", 'Q', detail::kForwardingRows},
    {DialogTab::Mirror, "Mirror", 'M', detail::kMirrorRows},
    {DialogTab::Updates, "Updates", 'U', detail::kUpdatesRows},
}};

// The row that edits `key`. A key the layout lacks is a programming error: std::out_of_range.
const DialogRow& dialog_row(std::string_view key);

// "Varnock v<VERSION> — Setup" in wizard mode, "... — Settings" otherwise.
std::string window_title(bool wizard);
// "Save & Start" in wizard mode, "Save" otherwise.
std::string_view save_text(bool wizard);
// "v<VERSION>".
std::string version_text();
// The hint text of an Entry or Url row, or nullopt when it has none.
std::optional<std::string> hint_text(const DialogRow& row, std::string_view host_name);

// `text` for a control that reads "&" as the mark of its access key: every "&" doubled, and the
// first `access_key` (0: none) marked.
std::string with_access_key(std::string_view text, char access_key = 0);

}  // namespace varnock
