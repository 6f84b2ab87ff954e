#pragma once
// What the tray shows, without any GUI toolkit: the icon status and its colour, the status text,
// the menu, the icon's pixels, the log folder to open, and the icon-refresh rule
// (menu every cycle, image and tooltip when the icon status or the status text changes). The Qt
// view and a native Windows view draw the same model. Pure functions over the status record; any
// thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/status_record.h"
#include "core/version.h"

namespace varnock {

// The program version shown in the menu; "0.0.0" stands for a build without one.
inline constexpr const char* kCurrentVersion = VERSION;
inline constexpr int kIconSize = 64;
// The tooltip of a freshly created icon.
inline constexpr const char* kStartingTooltip = "Varnock \u2014 Starting...";
// Shown while an update is being installed, over the grey image.
inline constexpr const char* kUpdatingTooltip = "Varnock \u2014 Updating...";

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

struct IconColour {
  const char* status;
  Rgb colour;
};

// The status text's second line while kConfigErrorKey holds a text.
inline constexpr const char* kKeptSettingsLine = "Still running with the settings loaded before";

// The colour of each icon status.
inline constexpr std::array<IconColour, 5> kColors{{
    {"ok", {60, 200, 80}},
    {"pending", {230, 180, 0}},
    {"missing", {210, 40, 40}},
    {"error", {160, 40, 200}},
    {"starting", {120, 120, 120}},
}};

// The colour of `icon_status`; that of "starting" for a status COLORS lacks.
Rgb colour_of(std::string_view icon_status);

// "ok", "pending", "missing", "error" or "starting" from `status`, `api_status`, `qmr_status`;
// "error" while kConfigErrorKey holds a text; "pending" (when heartbeats work) while the
// THORDATA folder is not found.
std::string tray_status(const StatusRecord& state);

// "{}s ago" under a minute, "{}m ago" from then on (never hours). Negative ages read as 0.
std::string format_age(int64_t seconds);

// Lines (joined by "\n") describing the agent loop: the running line, "THORDATA folder not
// found: <path>" while it is, the QMR line ("QMR FAIL — <reason>" while kQmrReasonKey says
// why forwarding cannot work) and the update's state while kUpdateStateKey holds one; ages are
// measured from the record's local date-times to the clock's local time.
std::string status_text(const StatusRecord& state, const Clock& clock = wall_clock());

// The longest tooltip, in characters (what the Windows notification area shows), and the longest
// status line in the menu.
inline constexpr size_t kTooltipChars = 127;
inline constexpr size_t kMenuLineChars = 80;

// A path longer than this, in the tooltip, is shortened in the middle.
inline constexpr size_t kTooltipPathChars = 32;

// "Varnock — {}" around a status text, at most TOOLTIP_CHARS characters: the reasons first (the
// running line and the forwarding counts after them), paths longer than kTooltipPathChars
// shortened in the middle ("C:\Users\…\varnock_forwarded.json"); when that is still too long
// the routine lines go, then the longest lines are cut (ending in "…"), so every line keeps its
// start. "Show details..." has the whole text.
std::string tooltip_for(const std::string& status_text);

// Every word of `line` that is a path (three separators or more) and longer than `max_chars`
// shortened to its root and first folder, "…" and its final name.
std::string shorten_paths(const std::string& line, size_t max_chars);

// `text` with every line cut to `max_chars` characters (ending in "…").
std::string cut_lines(const std::string& text, size_t max_chars);

enum class MenuAction {
  None,
  OpenSettings,
  OpenLogs,
  Exit,
  ShowDetails,
  CheckForUpdates,
  SendHeldHistory,
  SaveDiagnostics,
  OpenHelp
};

struct MenuEntry {
  bool separator = false;
  std::string text;
  bool enabled = false;
  MenuAction action = MenuAction::None;
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// The eleven entries: version, separator, status line, separator, "Settings...",
// "Open Log Folder", "Check for Updates", "Save diagnostics...", "Help", separator, "Exit". The
// status line's lines are cut to MENU_LINE_CHARS; when that cut anything, "Show details..." follows
// it, showing the whole status text. While a history is held, "Send Held History" comes before
// "Settings...".
std::vector<MenuEntry> build_menu(const StatusRecord& state, const Clock& clock = wall_clock());

// A square RGBA image, row by row, four bytes a pixel.
struct IconImage {
  int size = 0;
  std::vector<uint8_t> rgba;
  // Red, green, blue and alpha of pixel (x, y).
  std::array<uint8_t, 4> pixel(int x, int y) const;
};

// ICON_SIZE square, fully transparent, with an opaque filled circle in the status colour bounded
// by the square from (6, 6) to (58, 58).
IconImage make_icon(std::string_view icon_status);

// The user guide that "Help" opens: "user-guide.html" in the program's folder.
inline constexpr const char* kUserGuideFile = "user-guide.html";

// The folder "Open Log Folder" opens: `log_dir` (or `program_folder` when it has no value or is
// empty) when it is a folder; else its parent when that is one; else `program_folder`.
std::string log_folder_choice(const StatusRecord& state, const std::string& program_folder);

// The icon-refresh rule across cycles. Not thread-safe: one refresh thread owns it.
class IconRefresh {
 public:
  struct Cycle {
    std::string icon_status;
    std::vector<MenuEntry> menu;
    std::optional<IconImage> image;  // set when image and tooltip are to be replaced
    std::optional<std::string> tooltip;
  };
  // The cycle for an icon that exists: a new menu always, image and tooltip on the first cycle
  // and whenever the icon status or the tooltip text differs from the last applied one (so the
  // tooltip never shows an old status text while the colour stays).
  Cycle next(const StatusRecord& state, const Clock& clock = wall_clock());
  // Makes the next cycle apply image and tooltip again (after something else drew the icon).
  void forget() {
    last_applied_.reset();
    last_tooltip_.clear();
  }

 private:
  std::optional<std::string> last_applied_;
  std::string last_tooltip_;
};

}  // namespace varnock
