// The Win32 settings window: native controls drawn from the dialog's layout (settings_layout.h)
// over the fields of settings_values.h. Every size is computed from the system's message font at
// the window's DPI, so the layout follows the display's scaling and is redone on WM_DPICHANGED.
#include "settings_dialog/win32/settings_window_win32.h"

#include <windows.h>
// After windows.h:
#include <commctrl.h>
#include <objbase.h>
#include <shobjidl.h>
#include <uxtheme.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "settings/settings_layout.h"
#include "settings/settings_values.h"

namespace varnock {
namespace {

using platform::narrow;
using platform::widen;

constexpr const wchar_t* kWindowClass = kSettingsWindowClass;
constexpr wchar_t kPageClass[] = L"VarnockSettingsPage";
// Posted by a test's worker thread with the Test button's id as wParam; handle() then collects
// that test's result from the mailbox. WM_APP values are outside the range the system's own
// messages use.
constexpr UINT kWmTestDone = WM_APP + 1;

// Test, Browse and radio buttons are numbered in the order of the layout's rows.
enum ControlId : int {
  // Equal to the exported Save id, so a WM_COMMAND posted with that id from outside the dialog
  // reaches on_save. Cancel, the tab control and the first Test button take the next three ids.
  kSaveId = kSettingsSaveButtonId,
  kCancelId,
  kTabsId,
  kFirstTestId,
  // Entries and check boxes take ids upward from here through next_id_, so they never collide with
  // the Test, Browse and radio ranges below.
  kFirstFieldId = 1100,
};

// Counts, at compile time, the controls of one kind the layout will make: one per row, except that
// a Choices row makes one radio per choice. For example, two Url rows give 2, and one Choices row
// with three choices gives 3.
constexpr int count_controls(DialogRowKind kind) {
  int n = 0;
  for (const DialogTabLayout& tab : kDialogLayout) {
    for (const DialogRow& row : tab.rows) {
      if (row.kind != kind) continue;
      n += kind == DialogRowKind::Choices ? static_cast<int>(row.choices.size()) : 1;
    }
  }
  return n;
}
// Test ids fill [kFirstTestId, kFirstBrowseId), and Browse ids follow them. With two Url rows, the
// first Browse id is kFirstTestId + 2.
constexpr int kFirstBrowseId = kFirstTestId + count_controls(DialogRowKind::Url);
constexpr int kFirstChoiceId = kFirstBrowseId + count_controls(DialogRowKind::Browse);
// command() recognises a radio only by its id lying in [kFirstChoiceId, next_choice_id_), so that
// range must end before the first field id.
static_assert(kFirstChoiceId + count_controls(DialogRowKind::Choices) <= kFirstFieldId);

// A colour by name ("grey", "orange", "green", "red") or as "#rrggbb".
COLORREF colour_of(std::string_view name) {
  // Any text that is neither a known name nor a seven-character "#" form falls through to the
  // system text colour at the end.
  if (name == "grey") return RGB(128, 128, 128);
  if (name == "orange") return RGB(230, 120, 0);
  if (name == "green") return RGB(0, 128, 0);
  if (name == "red") return RGB(220, 0, 0);
  if (name.size() == 7 && name[0] == '#') {
    // The six characters after '#' are read as one hexadecimal number and split into bytes;
    // "#1e90ff" gives 0x1E90FF, that is RGB(30, 144, 255).
    const unsigned long rgb = std::stoul(std::string(name.substr(1)), nullptr, 16);
    return RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff);
  }
  return GetSysColor(COLOR_WINDOWTEXT);
}

// A text of several lines as a static control shows it.
std::wstring multiline(std::string_view text) {
  // Static controls break lines at "\r\n", so each "\n" gains a '\r' in front of it; "a\nb"
  // becomes L"a\r\nb".
  std::wstring out;
  for (wchar_t c : widen(std::string(text))) {
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

// Every character of the help texts outside ASCII (the arrows, the dashes), once each.
std::wstring help_characters() {
  // Characters keep the order in which they first appear. help_text_face tests fonts against this
  // set, so a text that is plain ASCII yields an empty set and then only the face name decides.
  std::wstring chars;
  for (const DialogTabLayout& tab : kDialogLayout) {
    for (const DialogRow& row : tab.rows) {
      if (row.kind != DialogRowKind::Help) continue;
      for (const wchar_t c : widen(std::string(row.text))) {
        if (c > 0x7F && chars.find(c) == std::wstring::npos) chars += c;
      }
    }
  }
  return chars;
}

// True when `font` draws every character of `chars` from its own glyphs. `face`, when given, must
// be the face the font mapper chose: a face that is not installed is silently replaced by another.
bool draws_all(HDC dc, HFONT font, const std::wstring& chars, const wchar_t* face) {
  // The font is selected into the caller's DC and the previous object is restored before
  // returning, so the DC is left as it was found.
  const HGDIOBJ old = SelectObject(dc, font);
  bool all = true;
  // Checked first: when the mapper substitutes another face, the glyph test below would measure
  // the substitute, not the requested face.
  if (face != nullptr) {
    wchar_t chosen[LF_FACESIZE] = {};
    GetTextFaceW(dc, LF_FACESIZE, chosen);
    all = lstrcmpiW(chosen, face) == 0;
  }
  if (all && !chars.empty()) {
    std::vector<WORD> glyphs(chars.size());
    // With GGI_MARK_NONEXISTING_GLYPHS a missing character comes back as 0xFFFF, so a single such
    // index fails the font. A call that fails outright also counts as failing.
    all = GetGlyphIndicesW(dc, chars.c_str(), static_cast<int>(chars.size()), glyphs.data(),
                           GGI_MARK_NONEXISTING_GLYPHS) != GDI_ERROR &&
          std::find(glyphs.begin(), glyphs.end(), WORD{0xFFFF}) == glyphs.end();
  }
  SelectObject(dc, old);
  return all;
}

// Help texts in a font that cannot draw their arrows: the words stay, the arrow becomes "->".
std::wstring with_plain_arrows(const std::wstring& text) {
  // For example, "A → B — C" becomes "A -> B - C". Other characters are copied unchanged.
  std::wstring out;
  for (const wchar_t c : text) {
    if (c == L'\u2192') {
      out += L"->";
    } else if (c == L'\u2014' || c == L'\u2013') {
      out += L'-';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Returns the first candidate face whose own glyphs cover every help character, or an empty string
// when none does. In that case make_fonts switches the help texts to plain arrows.
std::wstring help_text_face(const std::wstring& message_face) {
  const std::wstring chars = help_characters();
  HDC dc = GetDC(nullptr);
  std::wstring found;
  bool done = false;
  // The message font first; then faces that have the arrows: Windows' own, then those Wine
  // finds on a Linux system.
  const std::wstring candidates[] = {
      message_face,           L"Segoe UI",    L"Segoe UI Symbol", L"Arial",
      L"Lucida Sans Unicode", L"DejaVu Sans", L"Liberation Sans"};
  for (const std::wstring& face : candidates) {
    // Once a face is found, `done` makes the remaining candidates no-ops. An empty name, or one
    // too long for LOGFONT's face field and its terminating zero, is skipped.
    if (done || face.empty() || face.size() >= LF_FACESIZE) continue;
    LOGFONTW lf{};
    // The height only needs to make a real font; glyph coverage does not depend on size.
    lf.lfHeight = -12;
    lf.lfCharSet = DEFAULT_CHARSET;
    // No terminator is copied: the zero-initialised LOGFONTW and the size check above leave a zero
    // after the name.
    std::copy(face.begin(), face.end(), lf.lfFaceName);
    const HFONT font = CreateFontIndirectW(&lf);
    if (font != nullptr && draws_all(dc, font, chars, face.c_str())) {
      found = face;
      done = true;
    }
    // The test font is freed at once; make_fonts creates the font it uses, at the window's own
    // size.
    if (font != nullptr) DeleteObject(font);
  }
  ReleaseDC(nullptr, dc);
  return found;
}

namespace {

// Reserves room for the terminator, then trims to the count GetWindowTextW actually copied, so an
// empty control gives an empty string.
std::wstring window_text(HWND hwnd) {
  const int n = GetWindowTextLengthW(hwnd);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), n + 1)));
  return text;
}

// Test results cross from the worker threads to the window's thread through here: a worker
// stores its result and posts WM_TEST_DONE; the window takes the result on its own thread.
// Shared, so that a worker finishing after the window has gone touches nothing freed.
struct TestMailbox {
  // Guards both hwnd and results, because the worker threads and the window's thread reach them.
  std::mutex mutex;
  HWND hwnd = nullptr;                // null once the window is gone
  // A second result for the same button replaces the first one if the window has not yet taken it.
  std::map<int, TestStatus> results;  // by Test button id
};

// A text's size in pixels.
struct Extent {
  int cx;
  int cy;
};

// One grid row of a tab page, its controls and its gaps (pixels at 96 DPI).
struct Row {
  // Only the kind and the gaps come from the layout row; the add_ methods fill in the controls,
  // and some change `chars`.
  explicit Row(const DialogRow& data)
      : kind(data.kind), above(data.above), below(data.below), wrap(data.wrap) {}
  DialogRowKind kind;
  HWND label = nullptr;
  HWND value = nullptr;  // entry, check box, help or version text
  HWND updown = nullptr;
  HWND button = nullptr;
  HWND status = nullptr;
  std::vector<HWND> radios;
  // Number, Browse and Url rows overwrite this with their own widths.
  int chars = kEntryChars;  // entry width in characters
  int above;
  int below;
  int wrap;  // help texts
};

// One tab's child window and its rows, in layout order; layout_page stacks them from top to
// bottom.
struct Page {
  HWND hwnd = nullptr;
  std::vector<Row> rows;
};

// The constructor creates the top-level window and all its controls. window_proc and page_proc
// route every message of the window and its pages to handle() through the pointer stored at
// WM_NCCREATE. The object must outlive the window, and its destructor destroys the window if it
// still exists.
class SettingsDialog {
 public:
  SettingsDialog(HWND owner, std::string config_path, bool wizard);
  ~SettingsDialog();
  SettingsDialog(const SettingsDialog&) = delete;
  SettingsDialog& operator=(const SettingsDialog&) = delete;

  HWND root() const { return root_; }
  bool saved() const { return saved_; }
  // Keys the dialog handles before the standard dialog navigation: Ctrl+Tab, Alt+tab letter.
  bool pre_translate(const MSG& msg);

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT CALLBACK page_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

 private:
  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  bool command(int id, int code, HWND control);

  void build_vars();
  void build_ui();
  Page& tab_frame(const DialogTabLayout& tab);
  // Draws one tab of the dialog's layout, row by row.
  void build_tab(const DialogTabLayout& tab);
  // Makes the row's controls; returns the one that holds its value, if any.
  HWND add_row(Page& page, const DialogRow& data);
  void on_update_source_change();
  void on_save();
  void on_cancel();

  HWND add_label_entry(Page& page, const DialogRow& data, std::string& var);
  HWND add_label_spinbox(Page& page, const DialogRow& data, std::string& var);
  HWND add_label_check(Page& page, const DialogRow& data, bool& var);
  HWND add_label_browse_entry(Page& page, const DialogRow& data, std::string& var);
  HWND add_url_row(Page& page, const DialogRow& data, std::string& var);
  void add_help(Page& page, const DialogRow& data);
  void add_version(Page& page, const DialogRow& data);
  void add_choices(Page& page, const DialogRow& data, std::string& var);

  HWND make(const wchar_t* cls, const std::wstring& text, DWORD style, HWND parent, int id = 0,
            DWORD ex_style = 0);
  HWND make_label(Page& page, std::string_view label);
  HWND make_entry(HWND parent, std::string& var);
  void select_tab(int index);
  // Remembers `control` as the one that edits configuration key `key`, on the page being built.
  void remember_field(std::string_view key, HWND control);
  // Shows the tab of the control of configuration key `key` and puts the focus there.
  void focus_field(const std::string& key);
  void run_test(int test_id);
  void show_status(HWND status, const TestStatus& s);
  // Opens the Browse row's chooser; a picked path replaces the entry's text.
  void browse(const DialogRow& data, HWND entry);
  void read_fields();

  // Sizes.
  int px(int at_96) const { return MulDiv(at_96, static_cast<int>(dpi_), 96); }
  void make_fonts();
  Extent text_size(const std::wstring& text, HFONT font, int wrap_px = 0) const;
  int button_width(HWND button, int chars) const;
  SIZE layout_page(Page& page, int width, bool apply);
  void layout();

  // The file read at construction and written by on_save.
  std::string config_path_;
  bool wizard_;
  // Becomes true only after save_settings_values reports success; show_dialog returns it.
  bool saved_ = false;
  SettingsValues values_;
  // The editable strings and flags. text_fields_, check_fields_, tests_ and radios_ keep pointers
  // into this object, so it is assigned once, in build_vars, before any control is built.
  SettingsFields fields_;

  HWND root_ = nullptr;
  HWND tabs_ = nullptr;
  HWND welcome_ = nullptr;
  HWND save_ = nullptr;
  HWND cancel_ = nullptr;
  // The Entry row whose key is "update_url". on_update_source_change enables it only while the
  // update source is "url".
  HWND update_url_entry_ = nullptr;
  // A Url row's controls, by its Test button's id.
  struct TestControls {
    const std::string* var;
    HWND entry;
    HWND button;
    HWND status;
  };
  // Maps each Test button's id to the controls of its row; run_test and the test-done handler look
  // the row up here.
  std::map<int, TestControls> tests_;
  // A Browse row and its entry, by its Browse button's id.
  std::map<int, std::pair<const DialogRow*, HWND>> browsers_;
  // The update source's radio buttons with the field they set and their choice.
  struct Radio {
    HWND button;
    std::string* var;
    std::string_view value;
  };
  // Every radio of every Choices row, each with the field it writes and the value it stands for.
  std::vector<Radio> radios_;
  std::vector<Page> pages_;
  // Holds one letter per tab, at the same index as the tab and its page.
  std::vector<wchar_t> mnemonics_;  // one per tab, lower case
  std::map<HWND, std::string*> text_fields_;
  std::map<HWND, bool*> check_fields_;
  std::map<HWND, COLORREF> colours_;
  // Maps a configuration key to the index of its tab and the control that edits it; focus_field
  // uses it.
  std::map<std::string, std::pair<int, HWND>, std::less<>> field_controls_;  // page and control
  HWND status_tips_ = nullptr;       // the Test statuses' tooltips, with the whole reason
  std::vector<HWND> bold_controls_;  // in the emphasised font
  // Whether the button had the focus when its test started; the result handler then gives the
  // focus back to it.
  std::map<int, bool> focus_back_;   // by Test button id: the button had the focus
  int next_id_ = kFirstFieldId;
  int next_test_id_ = kFirstTestId;
  int next_browse_id_ = kFirstBrowseId;
  int next_choice_id_ = kFirstChoiceId;

  // Stays at 96 until the constructor reads the window's DPI.
  UINT dpi_ = 96;
  HFONT font_ = nullptr;
  HFONT bold_font_ = nullptr;
  // The help texts' font when the message font cannot draw their arrows, else null.
  HFONT help_font_ = nullptr;
  bool plain_arrows_ = false;  // no font draws them: the help texts write "->"
  std::vector<HWND> help_controls_;
  HFONT help_font() const { return help_font_ != nullptr ? help_font_ : font_; }
  HBRUSH page_brush_ = nullptr;
  // These three metrics are placeholders; make_fonts replaces them with measured values before any
  // layout runs.
  int char_w_ = 7;
  int text_h_ = 13;
  int control_h_ = 21;
  // Each worker thread holds its own copy of this pointer, so the mailbox outlives the dialog for
  // as long as a test runs.
  std::shared_ptr<TestMailbox> mailbox_ = std::make_shared<TestMailbox>();
};

// `this` travels as the create parameter so that window_proc can store it. Until CreateWindowExW
// returns, root_ is still null and window_proc hands every message to DefWindowProcW.
SettingsDialog::SettingsDialog(HWND owner, std::string config_path, bool wizard)
    : config_path_(std::move(config_path)), wizard_(wizard) {
  const std::wstring title = widen(window_title(wizard_));
  // Not resizable: no sizing frame, no maximize box.
  root_ = CreateWindowExW(WS_EX_APPWINDOW | WS_EX_CONTROLPARENT | WS_EX_DLGMODALFRAME, kWindowClass,
                          title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN,
                          CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, owner, nullptr,
                          GetModuleHandleW(nullptr), this);
  // When the window cannot be made, no fonts or controls are created; show_dialog sees the null
  // root() and skips the message loop.
  if (root_ == nullptr) return;
  mailbox_->hwnd = root_;
  // GetDpiForWindow returns 0 for an invalid window; 96 is the unscaled fallback.
  dpi_ = GetDpiForWindow(root_);
  if (dpi_ == 0) dpi_ = 96;
  make_fonts();
  // A themed system gets window-coloured pages, and the classic look gets button-face pages.
  page_brush_ = GetSysColorBrush(IsAppThemed() ? COLOR_WINDOW : COLOR_BTNFACE);
  // The order matters: values, then the fields built from them, then the controls that point into
  // the fields, then the layout, which measures those controls' text.
  values_ = load_settings_values(config_path_);
  build_vars();
  build_ui();
  layout();
}

// The mailbox is cleared under its lock before anything else, so a worker that finishes later
// finds a null hwnd and posts nothing. The fonts are deleted only after the window and its
// controls are gone.
SettingsDialog::~SettingsDialog() {
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->hwnd = nullptr;
  }
  if (root_ != nullptr && IsWindow(root_)) DestroyWindow(root_);
  if (font_ != nullptr) DeleteObject(font_);
  if (bold_font_ != nullptr) DeleteObject(bold_font_);
  if (help_font_ != nullptr) DeleteObject(help_font_);
}

void SettingsDialog::make_fonts() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  // The DPI-aware call returns metrics already scaled to dpi_. The fallback scales the 96-DPI
  // height instead, so -12 at 144 DPI becomes -18.
  if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi_)) {
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
    metrics.lfMessageFont.lfHeight =
        MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi_), 96);
  }
  // The fonts they replace stay with the caller, who frees them once no control uses them.
  font_ = CreateFontIndirectW(&metrics.lfMessageFont);
  LOGFONTW bold = metrics.lfMessageFont;
  // Converts points to pixels, negative to request character height; 12 points at 96 DPI gives
  // -16.
  bold.lfHeight = -MulDiv(kEmphasisedPoints, static_cast<int>(dpi_), 72);
  bold.lfWeight = FW_BOLD;
  bold_font_ = CreateFontIndirectW(&bold);
  // Wine's own Tahoma, for one, has no arrow: the help texts take a face that has one.
  const std::wstring help_face = help_text_face(metrics.lfMessageFont.lfFaceName);
  help_font_ = nullptr;
  plain_arrows_ = help_face.empty();
  // A separate help font is made only when the chosen face differs from the message face;
  // otherwise help_font() returns font_.
  if (!help_face.empty() && help_face != metrics.lfMessageFont.lfFaceName) {
    LOGFONTW help = metrics.lfMessageFont;
    // The name field is cleared first, so a face shorter than the message face leaves none of its
    // characters behind.
    std::fill(std::begin(help.lfFaceName), std::end(help.lfFaceName), L'\0');
    std::copy(help_face.begin(), help_face.end(), help.lfFaceName);
    help_font_ = CreateFontIndirectW(&help);
  }

  HDC dc = GetDC(root_);
  HGDIOBJ old = SelectObject(dc, font_);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  SIZE alphabet{};
  const wchar_t letters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  GetTextExtentPoint32W(dc, letters, 52, &alphabet);
  SelectObject(dc, old);
  ReleaseDC(root_, dc);
  // Half the width of all 52 letters divided by 26 is the average letter width, rounded. With cx =
  // 364: 364 / 26 = 14, and (14 + 1) / 2 = 7.
  char_w_ = std::max(1, static_cast<int>((alphabet.cx / 26 + 1) / 2));
  text_h_ = tm.tmHeight;
  // Entries and buttons are the text height plus 9 pixels at 96 DPI; a 16-pixel font gives 25 at
  // 96 DPI.
  control_h_ = tm.tmHeight + px(9);
}

// DT_CALCRECT only measures. Without a wrap width the very wide rectangle keeps each line whole,
// though explicit line breaks still add lines. With one, DT_WORDBREAK breaks at that width and the
// rectangle's right edge shrinks to the widest line.
Extent SettingsDialog::text_size(const std::wstring& text, HFONT font, int wrap_px) const {
  HDC dc = GetDC(root_);
  HGDIOBJ old = SelectObject(dc, font);
  RECT r{0, 0, wrap_px > 0 ? wrap_px : 100000, 0};
  UINT flags = DT_CALCRECT | DT_NOPREFIX | DT_LEFT;
  if (wrap_px > 0) flags |= DT_WORDBREAK;
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, flags);
  SelectObject(dc, old);
  ReleaseDC(root_, dc);
  return {static_cast<int>(r.right - r.left), static_cast<int>(r.bottom - r.top)};
}

int SettingsDialog::button_width(HWND button, int chars) const {
  // Takes the larger of the reserved character width and the caption. With char_w_ 7 and 10
  // characters that is 82, which beats a 30-pixel caption plus 16.
  return std::max(chars * char_w_ + px(12), text_size(window_text(button), font_).cx + px(16));
}

HWND SettingsDialog::make(const wchar_t* cls, const std::wstring& text, DWORD style, HWND parent,
                          int id, DWORD ex_style) {
  // Every control starts at a placeholder 10 by 10 until layout() places it. For a child window
  // the HMENU argument carries the control id.
  HWND hwnd = CreateWindowExW(ex_style, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10,
                              10, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                              GetModuleHandleW(nullptr), nullptr);
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  return hwnd;
}

HWND SettingsDialog::make_label(Page& page, std::string_view label) {
  // SS_NOPREFIX shows a '&' in a label as itself rather than as an access key.
  return make(WC_STATICW, widen(std::string(label)), SS_LEFTNOWORDWRAP | SS_NOPREFIX, page.hwnd);
}

HWND SettingsDialog::make_entry(HWND parent, std::string& var) {
  HWND entry =
      make(WC_EDITW, widen(var), WS_TABSTOP | ES_AUTOHSCROLL, parent, next_id_++, WS_EX_CLIENTEDGE);
  text_fields_[entry] = &var;
  return entry;
}

void SettingsDialog::build_vars() { fields_ = initial_fields(values_); }

void SettingsDialog::remember_field(std::string_view key, HWND control) {
  // The page index is that of the last page added, so this must run while its own tab is being
  // built, after tab_frame.
  field_controls_[std::string(key)] = {static_cast<int>(pages_.size()) - 1, control};
}

// A key with no control is ignored. For an edit control all the text is selected, so typing
// replaces the refused value.
void SettingsDialog::focus_field(const std::string& key) {
  const auto it = field_controls_.find(key);
  if (it == field_controls_.end()) return;
  const auto [page, control] = it->second;
  select_tab(page);
  SetFocus(control);
  wchar_t cls[16] = {};
  GetClassNameW(control, cls, 16);
  if (lstrcmpiW(cls, WC_EDITW) == 0) SendMessageW(control, EM_SETSEL, 0, -1);
}

void SettingsDialog::build_ui() {
  // If the tooltip window cannot be made, the status tips are neither added nor updated, since
  // both paths check for null.
  status_tips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                 WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, root_, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
  // Long reasons wrap instead of running across the screen.
  if (status_tips_ != nullptr) SendMessageW(status_tips_, TTM_SETMAXTIPWIDTH, 0, px(400));
  if (wizard_) {
    welcome_ = make(WC_STATICW, multiline(kWelcomeText), SS_LEFT | SS_NOPREFIX, root_);
    SendMessageW(welcome_, WM_SETFONT, reinterpret_cast<WPARAM>(bold_font_), FALSE);
    bold_controls_.push_back(welcome_);
    colours_[welcome_] = colour_of(kIntroColour);
  }
  tabs_ = make(WC_TABCONTROLW, L"", WS_TABSTOP | WS_CLIPSIBLINGS, root_, kTabsId);
  // Tabs are built in layout order, so a tab's index, its page's index in pages_ and its
  // mnemonic's index agree.
  for (const DialogTabLayout& tab : kDialogLayout) build_tab(tab);
  // Runs once all radios exist: it copies the checked choice into its field and sets whether the
  // update URL entry is enabled.
  on_update_source_change();
  // Cancel before Save: the tab order follows the row from left to right. Neither is a default
  // button, so Enter in an entry saves nothing.
  cancel_ = make(WC_BUTTONW, widen(with_access_key(kCancelText)), WS_TABSTOP | BS_PUSHBUTTON, root_,
                 kCancelId);
  save_ = make(WC_BUTTONW, widen(with_access_key(save_text(wizard_))), WS_TABSTOP | BS_PUSHBUTTON,
               root_, kSaveId);
  // Shows the first page; the others were created hidden and stay hidden.
  select_tab(0);
}

Page& SettingsDialog::tab_frame(const DialogTabLayout& tab) {
  // The title's "&" marks the letter that Alt selects the tab with.
  std::wstring text = widen(with_access_key(tab.title, tab.access_key));
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = text.data();
  // Inserted at pages_.size() before the page is pushed, so the new tab's index equals its page's
  // index.
  SendMessageW(tabs_, TCM_INSERTITEMW, pages_.size(), reinterpret_cast<LPARAM>(&item));
  // Stored in lower case because pre_translate lowercases the key it compares.
  mnemonics_.push_back(static_cast<wchar_t>(towlower(static_cast<wint_t>(tab.access_key))));
  Page page;
  // The page also carries `this`, so its messages, including the WM_COMMAND of its own controls,
  // reach handle(). WS_EX_CONTROLPARENT lets IsDialogMessageW tab into the page's controls.
  page.hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, kPageClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0,
                              0, 10, 10, root_, nullptr, GetModuleHandleW(nullptr), this);
  pages_.push_back(std::move(page));
  // The reference is only good until the next push into pages_; build_tab is done with it before
  // the next tab is built.
  return pages_.back();
}

void SettingsDialog::build_tab(const DialogTabLayout& tab) {
  Page& p = tab_frame(tab);
  // Starts as a kind other than Choices, so the first row never gains WS_GROUP.
  DialogRowKind previous = DialogRowKind::Help;
  for (const DialogRow& data : tab.rows) {
    const HWND value = add_row(p, data);
    // A new group after radio buttons: their arrow keys stop before this row.
    if (previous == DialogRowKind::Choices && value != nullptr) {
      SetWindowLongPtrW(value, GWL_STYLE, GetWindowLongPtrW(value, GWL_STYLE) | WS_GROUP);
    }
    previous = data.kind;
  }
}

HWND SettingsDialog::add_row(Page& page, const DialogRow& data) {
  switch (data.kind) {
    case DialogRowKind::Entry: {
      // text_field gives a member of SettingsFields for the row's key, and the entry is bound to
      // that string inside fields_.
      const HWND entry = add_label_entry(page, data, fields_.*text_field(data.key));
      if (data.key == "update_url") update_url_entry_ = entry;
      return entry;
    }
    case DialogRowKind::Number:
      return add_label_spinbox(page, data, fields_.*text_field(data.key));
    case DialogRowKind::Check:
      return add_label_check(page, data, fields_.*boolean_field(data.key));
    case DialogRowKind::Browse:
      return add_label_browse_entry(page, data, fields_.*text_field(data.key));
    case DialogRowKind::Url:
      return add_url_row(page, data, fields_.*text_field(data.key));
    case DialogRowKind::Help:
      add_help(page, data);
      return nullptr;
    case DialogRowKind::Version:
      add_version(page, data);
      return nullptr;
    case DialogRowKind::Choices:
      add_choices(page, data, fields_.*text_field(data.key));
      return nullptr;
  }
  return nullptr;
}

HWND SettingsDialog::add_label_entry(Page& page, const DialogRow& data, std::string& var) {
  Row row{data};
  row.label = make_label(page, data.label);
  row.value = make_entry(page.hwnd, var);
  // A read-only entry stays in text_fields_, so read_fields still copies its text back.
  if (data.read_only) SendMessageW(row.value, EM_SETREADONLY, TRUE, 0);
  // The system's cue banner is the hint: grey, display only, gone while the entry has focus.
  // Only an entry that opens empty gets one.
  if (const auto hint = hint_text(data, platform::host_name()); hint && var.empty()) {
    SendMessageW(row.value, EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(widen(*hint).c_str()));
  }
  remember_field(data.key, row.value);
  page.rows.push_back(row);
  return row.value;
}

HWND SettingsDialog::add_label_spinbox(Page& page, const DialogRow& data, std::string& var) {
  const SettingBounds& bounds = data.bounds;
  Row row{data};
  row.label = make_label(page, data.label);
  row.value = make_entry(page.hwnd, var);
  row.chars = kSpinChars;
  // The arrows step within the range; typed text stays as typed and is judged on Save.
  row.updown = make(UPDOWN_CLASSW, L"",
                    UDS_ALIGNRIGHT | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, page.hwnd);
  SendMessageW(row.updown, UDM_SETBUDDY, reinterpret_cast<WPARAM>(row.value), 0);
  SendMessageW(row.updown, UDM_SETRANGE32, static_cast<WPARAM>(bounds.min),
               static_cast<LPARAM>(bounds.max));
  // The arrows start at the field's value when check_int yields one, else at the range's minimum.
  const IntCheckResult start = check_int(var, "", bounds.min, bounds.max);
  SendMessageW(row.updown, UDM_SETPOS32, 0,
               static_cast<LPARAM>(start.value ? *start.value : bounds.min));
  // Setting the position rewrote the entry: put the field's own text back.
  SetWindowTextW(row.value, widen(var).c_str());
  remember_field(data.key, row.value);
  page.rows.push_back(row);
  return row.value;
}

HWND SettingsDialog::add_label_check(Page& page, const DialogRow& data, bool& var) {
  Row row{data};
  // A check box carries its own label, so the row has no separate label control and layout_page
  // places it in the label column.
  row.value = make(WC_BUTTONW, widen(std::string(data.label)), WS_TABSTOP | BS_AUTOCHECKBOX,
                   page.hwnd, next_id_++);
  SendMessageW(row.value, BM_SETCHECK, var ? BST_CHECKED : BST_UNCHECKED, 0);
  check_fields_[row.value] = &var;
  remember_field(data.key, row.value);
  page.rows.push_back(row);
  return row.value;
}

HWND SettingsDialog::add_label_browse_entry(Page& page, const DialogRow& data, std::string& var) {
  Row row{data};
  row.label = make_label(page, data.label);
  row.value = make_entry(page.hwnd, var);
  row.chars = kBrowseEntryChars;
  const int browse_id = next_browse_id_++;
  row.button = make(WC_BUTTONW, widen(with_access_key(kBrowseText)), WS_TABSTOP | BS_PUSHBUTTON,
                    page.hwnd, browse_id);
  // The stored row lives in kDialogLayout, so the pointer stays valid for the dialog's whole life.
  browsers_[browse_id] = {&data, row.value};
  remember_field(data.key, row.value);
  page.rows.push_back(row);
  return row.value;
}

HWND SettingsDialog::add_url_row(Page& page, const DialogRow& data, std::string& var) {
  Row row{data};
  row.label = make_label(page, data.label);
  row.value = make_entry(page.hwnd, var);
  row.chars = kUrlEntryChars;
  if (const auto hint = hint_text(data, platform::host_name()); hint && var.empty()) {
    SendMessageW(row.value, EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(widen(*hint).c_str()));
  }
  // Test ids are handed out in row order from kFirstTestId, within the range counted at compile
  // time.
  const int test_id = next_test_id_++;
  row.button = make(WC_BUTTONW, widen(with_access_key(kTestText)), WS_TABSTOP | BS_PUSHBUTTON,
                    page.hwnd, test_id);
  // SS_NOTIFY: the status takes the mouse, so that its tooltip shows.
  row.status = make(WC_STATICW, L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS | SS_NOTIFY, page.hwnd);
  if (status_tips_ != nullptr) {
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    // With TTF_IDISHWND the status control's handle identifies the tool; with TTF_SUBCLASS the
    // tooltip watches that control's mouse messages by itself. The tip stays empty until a first
    // status arrives.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = page.hwnd;
    tool.uId = reinterpret_cast<UINT_PTR>(row.status);
    tool.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(status_tips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  // The entry's field is kept by pointer; run_test reads it after read_fields has refreshed it.
  tests_[test_id] = {&var, row.value, row.button, row.status};
  remember_field(data.key, row.value);
  page.rows.push_back(row);
  return row.value;
}

void SettingsDialog::add_help(Page& page, const DialogRow& data) {
  Row row{data};
  const std::wstring text = multiline(data.text);
  // When no candidate font could draw the arrows, the text itself is rewritten with plain
  // characters.
  row.value = make(WC_STATICW, plain_arrows_ ? with_plain_arrows(text) : text,
                   SS_LEFT | SS_NOPREFIX, page.hwnd);
  SendMessageW(row.value, WM_SETFONT, reinterpret_cast<WPARAM>(help_font()), FALSE);
  help_controls_.push_back(row.value);
  // Intro help rows take the intro colour and the rest the help colour; WM_CTLCOLORSTATIC applies
  // it.
  colours_[row.value] = colour_of(data.colour == HelpColour::Intro ? kIntroColour : kHelpColour);
  page.rows.push_back(row);
}

void SettingsDialog::add_version(Page& page, const DialogRow& data) {
  Row row{data};
  row.label = make_label(page, data.label);
  row.value = make(WC_STATICW, widen(version_text()), SS_LEFT | SS_NOPREFIX, page.hwnd);
  SendMessageW(row.value, WM_SETFONT, reinterpret_cast<WPARAM>(bold_font_), FALSE);
  bold_controls_.push_back(row.value);
  page.rows.push_back(row);
}

void SettingsDialog::add_choices(Page& page, const DialogRow& data, std::string& var) {
  Row row{data};
  row.label = make_label(page, data.label);
  bool first = true;
  for (const DialogChoice& choice : data.choices) {
    // The first radio starts the group: Tab reaches the group once, the arrows move within it.
    const HWND radio = make(WC_BUTTONW, widen(std::string(choice.text)),
                            BS_AUTORADIOBUTTON | (first ? WS_GROUP | WS_TABSTOP : 0), page.hwnd,
                            next_choice_id_++);
    // If the field matches no choice, no radio is checked and on_update_source_change leaves the
    // field as it is.
    SendMessageW(radio, BM_SETCHECK, var == choice.value ? BST_CHECKED : BST_UNCHECKED, 0);
    radios_.push_back({radio, &var, choice.value});
    row.radios.push_back(radio);
    first = false;
  }
  page.rows.push_back(row);
}

void SettingsDialog::on_update_source_change() {
  // Each checked radio writes its own value into its own field, so several Choices rows can
  // coexist.
  for (const Radio& radio : radios_) {
    if (SendMessageW(radio.button, BM_GETCHECK, 0, 0) == BST_CHECKED) {
      *radio.var = std::string(radio.value);
    }
  }
  // The entry is enabled only while the update source field holds exactly "url".
  EnableWindow(update_url_entry_, fields_.var_update_source == "url");
}

// Measures when `apply` is false and also places controls when it is true. With width 0 nothing
// stretches, so the returned width is the least the page needs and the height is the stacked rows
// plus margins.
SIZE SettingsDialog::layout_page(Page& page, int width, bool apply) {
  const int x0 = px(4 + 8);
  int col0 = 0;
  for (const Row& r : page.rows) {
    if (r.label != nullptr) col0 = std::max<int>(col0, text_size(window_text(r.label), font_).cx);
  }
  col0 += px(2);
  // The values start after the widest label; a widest label of 80 at 96 DPI gives col0 82 and x1 =
  // 12 + 82 + 4 = 98.
  const int x1 = x0 + col0 + px(4);
  const int right_gap = px(8 + 4);
  int needed = 0;
  int y = px(4);
  auto place = [&](HWND h, int x, int top, int w, int ht) {
    if (apply && h != nullptr) MoveWindow(h, x, top, w, ht, FALSE);
  };
  for (Row& r : page.rows) {
    y += px(r.above);
    int height = control_h_;
    // Centres a label's text on its control; with control_h_ 25 and text_h_ 16 the label sits 4
    // pixels lower than the entry.
    const int label_top = y + (control_h_ - text_h_) / 2;
    if (r.label != nullptr) place(r.label, x0, label_top, col0, text_h_);
    const int stretch = std::max(0, width - right_gap - x1);
    switch (r.kind) {
      case DialogRowKind::Entry: {
        const int w = r.chars * char_w_ + px(8);
        needed = std::max(needed, x1 + w + right_gap);
        // An entry grows to the page's right margin when the page is wider than its minimum.
        place(r.value, x1, y, std::max(w, stretch), control_h_);
        break;
      }
      case DialogRowKind::Number: {
        // A number entry never stretches, and its arrows take the width of a vertical scroll bar.
        const int arrows = GetSystemMetricsForDpi(SM_CXVSCROLL, dpi_);
        const int w = r.chars * char_w_ + px(8);
        needed = std::max(needed, x1 + w + arrows + right_gap);
        place(r.value, x1, y, w, control_h_);
        place(r.updown, x1 + w, y, arrows, control_h_);
        break;
      }
      case DialogRowKind::Check: {
        const int w = text_size(window_text(r.value), font_).cx +
                      GetSystemMetricsForDpi(SM_CXMENUCHECK, dpi_) + px(8);
        needed = std::max(needed, x0 + w + right_gap);
        place(r.value, x0, y, w, control_h_);
        break;
      }
      case DialogRowKind::Browse: {
        const int b = button_width(r.button, kBrowseButtonChars);
        const int min_entry = r.chars * char_w_ + px(8);
        needed = std::max(needed, x1 + min_entry + px(4) + b + right_gap);
        // A Browse entry takes the stretched width minus the button and its gap, but never less
        // than its minimum.
        const int entry = std::max(min_entry, stretch - px(4) - b);
        place(r.value, x1, y, entry, control_h_);
        place(r.button, x1 + entry + px(4), y, b, control_h_);
        break;
      }
      case DialogRowKind::Url: {
        const int b = button_width(r.button, kTestButtonChars);
        // Room for the longest usual status: "Failed: " and a reason cut to 30 characters.
        const int status =
            std::max(kTestStatusChars * char_w_, text_size(L"Failed: ", font_).cx +
                                                     static_cast<int>(kTestReasonChars) * char_w_);
        const int min_entry = r.chars * char_w_ + px(8);
        const int tail = px(4) + b + px(6) + status;
        needed = std::max(needed, x1 + min_entry + tail + right_gap);
        // A Url entry takes whatever the button, the gaps and the status leave, but at least its
        // minimum.
        const int entry = std::max(min_entry, stretch - tail);
        place(r.value, x1, y, entry, control_h_);
        place(r.button, x1 + entry + px(4), y, b, control_h_);
        place(r.status, x1 + entry + px(4) + b + px(6), label_top, status, text_h_);
        break;
      }
      case DialogRowKind::Help: {
        // Wrapped at the given width, widened to the longest line so that a wider system font
        // does not break the lines again.
        const std::wstring text = window_text(r.value);
        // For example, with px(r.wrap) of 300 and a longest line of 340, wrap becomes 342 and the
        // text breaks only at its own line ends.
        const int wrap = std::max(px(r.wrap), text_size(text, help_font()).cx + px(2));
        const Extent s = text_size(text, help_font(), wrap);
        height = s.cy;
        needed = std::max(needed, x0 + s.cx + right_gap);
        place(r.value, x0, y, s.cx + px(2), s.cy);
        break;
      }
      case DialogRowKind::Version: {
        const Extent s = text_size(window_text(r.value), bold_font_);
        height = std::max(text_h_, static_cast<int>(s.cy));
        needed = std::max(needed, x1 + static_cast<int>(s.cx) + right_gap);
        place(r.label, x0, y, col0, text_h_);
        place(r.value, x1, y, s.cx + px(2), s.cy);
        break;
      }
      case DialogRowKind::Choices: {
        // Radios sit side by side with 12 pixels between them; the last gap is left out of the
        // width needed.
        int x = x1;
        const int box = GetSystemMetricsForDpi(SM_CXMENUCHECK, dpi_) + px(6);
        for (HWND radio : r.radios) {
          const int w = text_size(window_text(radio), font_).cx + box;
          place(radio, x, y, w, control_h_);
          x += w + px(12);
        }
        needed = std::max(needed, x - px(12) + right_gap);
        break;
      }
    }
    y += height + px(r.below);
  }
  // The page is 4 pixels taller than its last row's lower gap.
  return {needed, y + px(4)};
}

// Pages are first measured at width 0, and the largest width and height across them become every
// page's size, so switching tabs never changes the window's size.
void SettingsDialog::layout() {
  int page_w = 0;
  int page_h = 0;
  for (Page& p : pages_) {
    const SIZE s = layout_page(p, 0, false);
    page_w = std::max<int>(page_w, s.cx);
    page_h = std::max<int>(page_h, s.cy);
  }

  const int margin_x = px(10);
  int y = px(8);
  int content_w = 0;
  if (welcome_ != nullptr) {
    const std::wstring text = window_text(welcome_);
    // The welcome text wraps at 460 pixels at 96 DPI, or at its longest line when that is wider.
    const int wrap = std::max(px(460), text_size(text, bold_font_).cx + px(2));
    const Extent s = text_size(text, bold_font_, wrap);
    MoveWindow(welcome_, margin_x, y, s.cx + px(2), s.cy, FALSE);
    content_w = s.cx + px(2);
    y += s.cy + px(8);
  }
  RECT tab_rect{0, 0, page_w, page_h};
  // TRUE turns the pages' display area into the whole tab control's rectangle; the FALSE call
  // below turns the final control size back into its display area.
  SendMessageW(tabs_, TCM_ADJUSTRECT, TRUE, reinterpret_cast<LPARAM>(&tab_rect));
  const int tab_w = tab_rect.right - tab_rect.left;
  const int tab_h = tab_rect.bottom - tab_rect.top;
  content_w = std::max(content_w, tab_w);
  MoveWindow(tabs_, margin_x, y, content_w, tab_h, FALSE);
  RECT inner{0, 0, content_w, tab_h};
  SendMessageW(tabs_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&inner));
  // The pages lie below the tab control in the tab order; the control's region leaves their
  // area out, so that it never paints over them.
  HRGN region = CreateRectRgn(0, 0, content_w, tab_h);
  HRGN hole = CreateRectRgn(inner.left, inner.top, inner.right, inner.bottom);
  CombineRgn(region, region, hole, RGN_DIFF);
  DeleteObject(hole);
  // After SetWindowRgn the system owns the region, so it is not deleted here.
  SetWindowRgn(tabs_, region, TRUE);
  const RECT display{margin_x + inner.left, y + inner.top, margin_x + inner.right,
                     y + inner.bottom};
  for (Page& p : pages_) {
    // A page wider than its content (a wide welcome text) stretches its entries to the edge.
    layout_page(p, display.right - display.left, true);
    SetWindowPos(p.hwnd, nullptr, display.left, display.top, display.right - display.left,
                 display.bottom - display.top, SWP_NOACTIVATE | SWP_NOZORDER);
  }
  y += tab_h + px(10);
  const int save_w = button_width(save_, kSaveButtonChars);
  const int cancel_w = button_width(cancel_, kCancelButtonChars);
  const int right = margin_x + content_w;
  // Save sits at the right edge of the content, and Cancel sits to its left with a 4-pixel gap.
  MoveWindow(save_, right - save_w, y, save_w, control_h_, FALSE);
  MoveWindow(cancel_, right - save_w - px(4) - cancel_w, y, cancel_w, control_h_, FALSE);
  y += control_h_ + px(8);

  // The client size becomes a window size for the window's styles and DPI. SWP_NOMOVE keeps the
  // position, which show_dialog sets after the size is known.
  RECT frame{0, 0, content_w + 2 * margin_x, y};
  AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(root_, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrW(root_, GWL_EXSTYLE)), dpi_);
  SetWindowPos(root_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(root_, nullptr, TRUE);
}

void SettingsDialog::select_tab(int index) {
  // An out-of-range index, such as the -1 that TCM_GETCURSEL returns with no selection, changes
  // nothing.
  if (index < 0 || index >= static_cast<int>(pages_.size())) return;
  SendMessageW(tabs_, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
  for (int i = 0; i < static_cast<int>(pages_.size()); ++i) {
    ShowWindow(pages_[static_cast<size_t>(i)].hwnd, i == index ? SW_SHOW : SW_HIDE);
  }
}

bool SettingsDialog::pre_translate(const MSG& msg) {
  // Only messages for the dialog's own windows are considered; all others continue to the normal
  // dispatch.
  if (msg.hwnd != root_ && !IsChild(root_, msg.hwnd)) return false;
  const int count = static_cast<int>(pages_.size());
  const int current = static_cast<int>(SendMessageW(tabs_, TCM_GETCURSEL, 0, 0));
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_TAB && (GetKeyState(VK_CONTROL) & 0x8000)) {
    // Shift steps back by adding count - 1 modulo count; with 3 tabs and tab 0 current,
    // Ctrl+Shift+Tab selects (0 + 2) % 3 = 2.
    const int step = (GetKeyState(VK_SHIFT) & 0x8000) ? count - 1 : 1;
    select_tab((current + step) % count);
    SetFocus(tabs_);
    return true;
  }
  // Alt+letter arrives as WM_SYSCHAR. The first tab whose mnemonic matches is selected, and
  // returning true keeps the key from IsDialogMessageW.
  if (msg.message == WM_SYSCHAR) {
    const wchar_t key = static_cast<wchar_t>(towlower(static_cast<wint_t>(msg.wParam)));
    for (int i = 0; i < count; ++i) {
      if (mnemonics_[static_cast<size_t>(i)] == key) {
        select_tab(i);
        SetFocus(tabs_);
        return true;
      }
    }
  }
  return false;
}

// Copies every entry and check box into fields_, then the radios, so that Save, Test and Browse
// each see what the window shows.
void SettingsDialog::read_fields() {
  for (const auto& [entry, var] : text_fields_) *var = narrow(window_text(entry));
  for (const auto& [box, var] : check_fields_) {
    *var = SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  on_update_source_change();
}

void SettingsDialog::show_status(HWND status, const TestStatus& s) {
  // The colour is kept for WM_CTLCOLORSTATIC, and the invalidation repaints the status with it.
  colours_[status] = colour_of(s.colour);
  SetWindowTextW(status, widen(s.text).c_str());
  InvalidateRect(status, nullptr, TRUE);
  if (status_tips_ != nullptr) {
    std::wstring full = widen(s.full_text);
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    // The tool is named by the same parent page and status handle it was added with.
    tool.hwnd = GetParent(status);
    tool.uId = reinterpret_cast<UINT_PTR>(status);
    tool.lpszText = full.data();
    SendMessageW(status_tips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

void SettingsDialog::run_test(int test_id) {
  const TestControls& test = tests_.at(test_id);
  // The current text of the entry is read first, so the test uses what was typed, not what was
  // loaded.
  read_fields();
  show_status(test.status, testing_status());
  const std::optional<std::string> url = health_url(*test.var);
  // When there is no URL to test, the button stays enabled and no thread starts.
  if (!url) {
    show_status(test.status, nothing_to_test_status());
    return;
  }
  // A disabled control cannot keep the focus: the keyboard waits in the entry meanwhile and
  // goes back to the button with the answer, so that Space tests again.
  focus_back_[test_id] = GetFocus() == test.button;
  if (focus_back_[test_id]) SetFocus(test.entry);
  EnableWindow(test.button, FALSE);
  // The request runs on a worker so that the window stays responsive; the result comes back to
  // this thread as WM_TEST_DONE.
  std::thread([mailbox = mailbox_, url = *url, test_id] {
    TestStatus result;
    try {
      HttpClient client;
      result = test_status(client.send(health_request(url)));
    } catch (const std::exception& e) {
      result = test_error_status(e.what());
    }
    // The window is checked and the result stored under one lock, so the destructor cannot clear
    // hwnd between the check and the post.
    std::lock_guard lock(mailbox->mutex);
    if (mailbox->hwnd == nullptr) return;
    mailbox->results[test_id] = result;
    PostMessageW(mailbox->hwnd, kWmTestDone, static_cast<WPARAM>(test_id), 0);
  }).detach();
}

void SettingsDialog::on_save() {
  read_fields();
  const SaveValuesResult result = validate_and_map(fields_);
  // On refusal the error is shown and the focus moves to the field it names; nothing is written.
  if (result.refused()) {
    MessageBoxW(root_, widen(result.error).c_str(), L"Validation Error", MB_OK | MB_ICONERROR);
    focus_field(result.field);
    return;
  }
  // The warning defaults to No; any answer other than Yes returns to the field without saving.
  if (!result.warning.empty() &&
      MessageBoxW(root_, widen(result.warning).c_str(), L"Validation Warning",
                  MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) {
    focus_field(result.field);
    return;
  }
  // A write failure keeps the dialog open, so the user can change the path or try again.
  if (const ConfigSaveStatus status = save_settings_values(config_path_, *result.values);
      !status.saved()) {
    MessageBoxW(root_, widen("Could not write config.json:\n" + status.error()).c_str(),
                L"Save Error", MB_OK | MB_ICONERROR);
    return;
  }
  saved_ = true;
  // Destroying the window ends show_dialog's loop, which then reads saved_.
  DestroyWindow(root_);
}

void SettingsDialog::on_cancel() {
  saved_ = false;
  DestroyWindow(root_);
}

// Runs `fn` with the chooser on success; false when COM or the chooser could not be made.
template <typename Dialog>
bool with_chooser(REFCLSID cls, const std::function<void(Dialog*)>& fn) {
  Dialog* dialog = nullptr;
  if (FAILED(CoCreateInstance(cls, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog)))) {
    return false;
  }
  fn(dialog);
  dialog->Release();
  return true;
}

// An empty folder leaves the chooser's own starting place, and a path the shell cannot parse is
// ignored.
void set_start_folder(IFileDialog* dialog, const std::string& folder) {
  if (folder.empty()) return;
  IShellItem* item = nullptr;
  if (SUCCEEDED(SHCreateItemFromParsingName(widen(folder).c_str(), nullptr, IID_PPV_ARGS(&item)))) {
    dialog->SetFolder(item);
    item->Release();
  }
}

// The picked path with backslashes only, or nullopt when the user cancelled.
std::optional<std::string> picked_path(IFileDialog* dialog, HWND owner) {
  // Show fails when the user cancels, which gives nullopt just as any other failure does.
  if (FAILED(dialog->Show(owner))) return std::nullopt;
  IShellItem* item = nullptr;
  if (FAILED(dialog->GetResult(&item))) return std::nullopt;
  wchar_t* path = nullptr;
  std::optional<std::string> out;
  // An item without a file-system path, such as a virtual folder, gives nullopt.
  if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
    std::string text = narrow(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    out = std::move(text);
    CoTaskMemFree(path);
  }
  item->Release();
  return out;
}

// A picked path only replaces the entry's text; fields_ takes it on the next read_fields.
void SettingsDialog::browse(const DialogRow& data, HWND entry) {
  read_fields();
  const FileChooser& c = *data.chooser;
  const std::string& var = fields_.*text_field(data.key);
  const std::wstring title = widen(std::string(c.title));
  // A folder row opens an open dialog that picks folders, starting at the field's folder or at the
  // root folder when the field is empty.
  if (c.folder) {
    with_chooser<IFileOpenDialog>(CLSID_FileOpenDialog, [&](IFileOpenDialog* dialog) {
      DWORD options = 0;
      dialog->GetOptions(&options);
      dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
      dialog->SetTitle(title.c_str());
      set_start_folder(dialog, var.empty() ? platform::root_folder() : var);
      if (const auto path = picked_path(dialog, root_)) SetWindowTextW(entry, widen(*path).c_str());
    });
    return;
  }
  // A file row opens a save dialog with the row's file types, default extension and a starting
  // folder and name from chooser_start.
  const ChooserStart start = chooser_start(var, c.default_name, platform::root_folder());
  // The chooser keeps pointers into these texts.
  std::vector<std::pair<std::wstring, std::wstring>> texts;
  for (const FileType& type : c.types) {
    texts.emplace_back(widen(std::string(type.name)), widen(std::string(type.pattern)));
  }
  std::vector<COMDLG_FILTERSPEC> types;
  for (const auto& [name, pattern] : texts) types.push_back({name.c_str(), pattern.c_str()});
  const std::wstring extension = widen(std::string(c.extension));
  with_chooser<IFileSaveDialog>(CLSID_FileSaveDialog, [&](IFileSaveDialog* dialog) {
    DWORD options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_FORCEFILESYSTEM);
    dialog->SetTitle(title.c_str());
    dialog->SetFileTypes(static_cast<UINT>(types.size()), types.data());
    dialog->SetDefaultExtension(extension.c_str());
    set_start_folder(dialog, start.folder);
    if (!start.file.empty()) dialog->SetFileName(widen(start.file).c_str());
    if (const auto path = picked_path(dialog, root_)) SetWindowTextW(entry, widen(*path).c_str());
  });
}

bool SettingsDialog::command(int id, int code, HWND control) {
  switch (id) {
    case kSaveId:
      on_save();
      return true;
    case kCancelId:
    // IsDialogMessageW turns Esc into IDCANCEL, so Esc cancels just like the Cancel button.
    case IDCANCEL:  // Esc
      on_cancel();
      return true;
    case IDOK:
      // Enter: presses the focused push button, and nothing else (no default button).
      if (HWND focus = GetFocus(); focus != nullptr && IsChild(root_, focus)) {
        wchar_t cls[16] = {};
        GetClassNameW(focus, cls, 16);
        const LONG_PTR type = GetWindowLongPtrW(focus, GWL_STYLE) & BS_TYPEMASK;
        if (lstrcmpiW(cls, WC_BUTTONW) == 0 &&
            (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON)) {
          SendMessageW(focus, BM_CLICK, 0, 0);
        }
      }
      return true;
    default:
      break;
  }
  (void)control;
  // Ids not matched above are looked up as Test buttons, then as Browse buttons, then checked
  // against the radio range.
  if (tests_.contains(id)) {
    run_test(id);
    return true;
  }
  if (const auto it = browsers_.find(id); it != browsers_.end()) {
    browse(*it->second.first, it->second.second);
    return true;
  }
  // Only a click re-reads the radios; other notifications from a radio are still reported as
  // handled.
  if (id >= kFirstChoiceId && id < next_choice_id_) {
    if (code == BN_CLICKED) on_update_source_change();
    return true;
  }
  return false;
}

// Serves both the root and the page windows, because controls send their notifications to their
// parent page.
LRESULT SettingsDialog::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      if (command(LOWORD(wp), HIWORD(wp), reinterpret_cast<HWND>(lp))) return 0;
      break;
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lp);
      if (header->hwndFrom == tabs_ && header->code == TCN_SELCHANGE) {
        select_tab(static_cast<int>(SendMessageW(tabs_, TCM_GETCURSEL, 0, 0)));
        return 0;
      }
      break;
    }
    case WM_CTLCOLORSTATIC: {
      const HWND control = reinterpret_cast<HWND>(lp);
      const HDC dc = reinterpret_cast<HDC>(wp);
      wchar_t cls[16] = {};
      GetClassNameW(control, cls, 16);
      // Read-only and disabled entries keep the system's look.
      if (lstrcmpiW(cls, WC_EDITW) == 0) break;
      const auto colour = colours_.find(control);
      SetTextColor(dc, colour != colours_.end() ? colour->second : GetSysColor(COLOR_WINDOWTEXT));
      SetBkMode(dc, TRANSPARENT);
      // The welcome text on the root takes the root's class background, and page controls take the
      // page brush. These are system brushes and are never deleted.
      return reinterpret_cast<LRESULT>(hwnd == root_ ? GetSysColorBrush(COLOR_BTNFACE)
                                                     : page_brush_);
    }
    case kWmTestDone: {
      const int id = static_cast<int>(wp);
      TestStatus result;
      {
        std::lock_guard lock(mailbox_->mutex);
        const auto it = mailbox_->results.find(id);
        // A message whose result is missing is dropped.
        if (it == mailbox_->results.end()) return 0;
        result = it->second;
        mailbox_->results.erase(it);
      }
      const TestControls& test = tests_.at(id);
      show_status(test.status, result);
      EnableWindow(test.button, TRUE);
      // The focus returns to the button only if it was there before and is still parked in the
      // entry, so a user who moved on keeps their place.
      if (focus_back_[id] && GetFocus() == test.entry) SetFocus(test.button);
      return 0;
    }
    case WM_ERASEBKGND:
      // Pages are registered without a class brush, so they are filled here with the page brush;
      // the root is left to DefWindowProcW and its class brush.
      if (hwnd != root_) {
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(reinterpret_cast<HDC>(wp), &r, page_brush_);
        return 1;
      }
      break;
    case WM_CLOSE:
      // The caption's close button, Alt+F4 and a posted WM_CLOSE all cancel the dialog.
      if (hwnd == root_) {
        on_cancel();
        return 0;
      }
      break;
    case WM_DPICHANGED:
      if (hwnd == root_) {
        // The new DPI is read from HIWORD(wp), and make_fonts rebuilds every font at that DPI.
        dpi_ = HIWORD(wp);
        const HFONT old_font = font_;
        const HFONT old_bold_font = bold_font_;
        const HFONT old_help_font = help_font_;
        make_fonts();
        EnumChildWindows(
            root_,
            [](HWND child, LPARAM self) -> BOOL {
              auto* d = reinterpret_cast<SettingsDialog*>(self);
              const bool bold = std::find(d->bold_controls_.begin(), d->bold_controls_.end(),
                                          child) != d->bold_controls_.end();
              const bool help = std::find(d->help_controls_.begin(), d->help_controls_.end(),
                                          child) != d->help_controls_.end();
              const HFONT font = bold ? d->bold_font_ : help ? d->help_font() : d->font_;
              SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
              return TRUE;
            },
            reinterpret_cast<LPARAM>(this));
        // The old fonts are freed only after every child has been switched to the new ones.
        DeleteObject(old_font);
        DeleteObject(old_bold_font);
        if (old_help_font != nullptr) DeleteObject(old_help_font);
        const auto* suggested = reinterpret_cast<const RECT*>(lp);
        // Only the suggested position is used; layout() recomputes the size for the new DPI.
        SetWindowPos(root_, nullptr, suggested->left, suggested->top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        layout();
        return 0;
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK SettingsDialog::window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // The pointer is stored at the first message that carries it; until then GWLP_USERDATA is 0, and
  // the messages go to DefWindowProcW.
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<SettingsDialog*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr || self->root_ == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  return self->handle(hwnd, msg, wp, lp);
}

LRESULT CALLBACK SettingsDialog::page_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return window_proc(hwnd, msg, wp, lp);
}

// Registers the two window classes once per process. ICC_BAR_CLASSES brings in the tooltip class
// used for the status tips.
void register_classes() {
  static std::once_flag once;
  std::call_once(once, [] {
    INITCOMMONCONTROLSEX icc{
        sizeof(icc), ICC_TAB_CLASSES | ICC_UPDOWN_CLASS | ICC_STANDARD_CLASSES | ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = SettingsDialog::window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    wc.lpszClassName = kWindowClass;
    RegisterClassExW(&wc);
    wc.lpfnWndProc = SettingsDialog::page_proc;
    wc.hIcon = nullptr;
    wc.hbrBackground = nullptr;
    wc.lpszClassName = kPageClass;
    RegisterClassExW(&wc);
  });
}

}  // namespace

bool show_dialog(const std::string& config_path, bool wizard) {
  register_classes();
  // The file choosers are COM objects of this thread's apartment.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  // A hidden main window owns the dialog.
  HWND owner = CreateWindowExW(0, WC_STATICW, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  bool saved = false;
  bool quit = false;
  WPARAM quit_code = 0;
  {
    // The dialog lives in this block, so its destructor runs before the owner window is destroyed.
    SettingsDialog dialog(owner, config_path, wizard);
    const HWND root = dialog.root();
    if (root != nullptr) {
      RECT r;
      GetWindowRect(root, &r);
      const WindowOrigin o =
          centred_origin(r.right - r.left, r.bottom - r.top, GetSystemMetrics(SM_CXSCREEN),
                         GetSystemMetrics(SM_CYSCREEN));
      // Moves the window to the centre of the screen and shows it; its size was already set by
      // layout().
      SetWindowPos(root, HWND_TOP, static_cast<int>(o.x), static_cast<int>(o.y), 0, 0,
                   SWP_NOSIZE | SWP_SHOWWINDOW);
      SetForegroundWindow(root);
      // Start on the tabs, not in an entry, so that the hint texts show.
      SetFocus(GetDlgItem(root, kTabsId));
      MSG msg;
      // The loop ends once the root is destroyed, whether by Save, Cancel, Esc or close.
      while (IsWindow(root)) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
          // Someone asked the thread to end: close the dialog and hand the request on.
          quit = got == 0;
          quit_code = msg.wParam;
          break;
        }
        // The dialog's own keys go first, then IsDialogMessageW handles Tab, the arrow keys, Enter
        // and Esc.
        if (dialog.pre_translate(msg) || IsDialogMessageW(root, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      // saved() is read while the dialog object still exists.
      saved = dialog.saved();
    }
  }
  DestroyWindow(owner);
  if (SUCCEEDED(com)) CoUninitialize();
  // The quit request is posted again once the dialog is gone, so an outer message loop still
  // receives it.
  if (quit) PostQuitMessage(static_cast<int>(quit_code));
  return saved;
}

}  // namespace varnock
