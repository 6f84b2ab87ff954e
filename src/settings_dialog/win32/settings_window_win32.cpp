// The Win32 settings window: seven tabs of native controls over the fields of settings_values.h.
// Every size is computed from the system's message font at the window's DPI, so the layout
// follows the display's scaling and is redone on WM_DPICHANGED.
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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/version.h"
#include "platform/http.h"
#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "settings/settings_values.h"

namespace varnock {
namespace {

using platform::narrow;
using platform::widen;

constexpr const wchar_t* kWindowClass = kSettingsWindowClass;
constexpr wchar_t kPageClass[] = L"VarnockSettingsPage";
constexpr UINT kWmTestDone = WM_APP + 1;

enum ControlId : int {
  kSaveId = kSettingsSaveButtonId,
  kCancelId,
  kTabsId,
  kTestApiId,
  kTestQmrId,
  kBrowseThordataId,
  kBrowseLogId,
  kBrowseStateId,
  kBrowseMirrorStateId,
  kRadioGiteaId,
  kRadioUrlId,
  kRadioDisabledId,
  kFirstFieldId = 1100,
};

COLORREF colour_of(std::string_view name) {
  if (name == "grey") return RGB(128, 128, 128);
  if (name == "orange") return RGB(230, 120, 0);
  if (name == "green") return RGB(0, 128, 0);
  if (name == "red") return RGB(220, 0, 0);
  return GetSysColor(COLOR_WINDOWTEXT);
}
constexpr COLORREF kWelcomeColour = RGB(0x1a, 0x52, 0x76);
constexpr COLORREF kHelpColour = RGB(0x55, 0x55, 0x55);

// Lines joined by line breaks, none after the last.
std::wstring lines(std::initializer_list<const wchar_t*> parts) {
  std::wstring out;
  bool first = true;
  for (const wchar_t* p : parts) {
    if (!first) out += L"\r\n";
    out += p;
    first = false;
  }
  return out;
}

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
  std::mutex mutex;
  HWND hwnd = nullptr;                // null once the window is gone
  std::map<int, TestStatus> results;  // by Test button id
};

// A text's size in pixels.
struct Extent {
  int cx;
  int cy;
};

enum class RowKind { Entry, Spin, Check, Browse, Url, Help, Version, Radios };

// One grid row of a tab page, its controls and its gaps (pixels at 96 DPI).
struct Row {
  explicit Row(RowKind k) : kind(k) {}
  RowKind kind;
  HWND label = nullptr;
  HWND value = nullptr;  // entry, check box, help or version text
  HWND updown = nullptr;
  HWND button = nullptr;
  HWND status = nullptr;
  std::vector<HWND> radios;
  int chars = 42;  // entry width in characters
  int above = 4;
  int below = 4;
  int wrap = 0;  // help texts
};

struct Page {
  HWND hwnd = nullptr;
  std::vector<Row> rows;
};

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
  Page& tab_frame(const wchar_t* title);
  void build_tab_connection();
  void test_connection();
  void build_tab_paths();
  void build_tab_scanning();
  void build_tab_logging();
  void build_tab_forwarding();
  void test_qmr_connection();
  void build_tab_mirror();
  void build_tab_updates();
  void on_update_source_change();
  void on_save();
  void on_cancel();

  HWND add_label_entry(Page& page, std::string_view key, std::string& var,
                       std::optional<std::string> hint = std::nullopt, bool readonly = false);
  HWND add_label_spinbox(Page& page, std::string_view key, std::string& var);
  HWND add_label_check(Page& page, std::string_view key, bool& var);
  HWND add_label_browse_entry(Page& page, std::string_view key, std::string& var, int browse_id);
  HWND add_url_row(Page& page, std::string_view key, std::string& var, const std::string& hint,
                   int test_id, HWND& button, HWND& status);
  void add_help(Page& page, const std::wstring& text, int wrap, int above, int below,
                COLORREF colour);

  HWND make(const wchar_t* cls, const std::wstring& text, DWORD style, HWND parent, int id = 0,
            DWORD ex_style = 0);
  HWND make_label(Page& page, std::string_view key);
  HWND make_entry(HWND parent, std::string& var);
  void select_tab(int index);
  // Remembers `control` as the one that edits configuration key `key`, on the page being built.
  void remember_field(std::string_view key, HWND control);
  // Shows the tab of the control of configuration key `key` and puts the focus there.
  void focus_field(const std::string& key);
  void run_test(const std::string& var, HWND button, HWND status, HWND entry, int test_id);
  void show_status(HWND status, const TestStatus& s);
  void browse_thordata();
  void browse_save_file(std::string& var, HWND entry, const wchar_t* title,
                        const wchar_t* extension, const std::vector<COMDLG_FILTERSPEC>& types,
                        std::string_view default_name);
  void read_fields();

  // Sizes.
  int px(int at_96) const { return MulDiv(at_96, static_cast<int>(dpi_), 96); }
  void make_fonts();
  Extent text_size(const std::wstring& text, HFONT font, int wrap_px = 0) const;
  int button_width(HWND button, int chars) const;
  SIZE layout_page(Page& page, int width, bool apply);
  void layout();

  std::string config_path_;
  bool wizard_;
  bool saved_ = false;
  SettingsValues values_;
  SettingsFields fields_;

  HWND root_ = nullptr;
  HWND tabs_ = nullptr;
  HWND welcome_ = nullptr;
  HWND save_ = nullptr;
  HWND cancel_ = nullptr;
  HWND test_button_ = nullptr;
  HWND test_status_label_ = nullptr;
  HWND qmr_test_button_ = nullptr;
  HWND qmr_test_status_label_ = nullptr;
  HWND update_url_entry_ = nullptr;
  HWND api_url_entry_ = nullptr;
  HWND qmr_url_entry_ = nullptr;
  HWND thordata_entry_ = nullptr;
  HWND log_entry_ = nullptr;
  HWND state_entry_ = nullptr;
  HWND mirror_state_entry_ = nullptr;
  HWND radios_[3] = {};
  std::vector<Page> pages_;
  std::vector<wchar_t> mnemonics_;  // one per tab, lower case
  std::map<HWND, std::string*> text_fields_;
  std::map<HWND, bool*> check_fields_;
  std::map<HWND, COLORREF> colours_;
  std::map<std::string, std::pair<int, HWND>, std::less<>> field_controls_;  // page and control
  HWND status_tips_ = nullptr;       // the Test statuses' tooltips, with the whole reason
  std::vector<HWND> bold_controls_;  // in the emphasised font
  std::map<int, bool> focus_back_;   // by Test button id: the button had the focus
  int next_id_ = kFirstFieldId;

  UINT dpi_ = 96;
  HFONT font_ = nullptr;
  HFONT bold_font_ = nullptr;
  HBRUSH page_brush_ = nullptr;
  int char_w_ = 7;
  int text_h_ = 13;
  int control_h_ = 21;
  std::shared_ptr<TestMailbox> mailbox_ = std::make_shared<TestMailbox>();
};

SettingsDialog::SettingsDialog(HWND owner, std::string config_path, bool wizard)
    : config_path_(std::move(config_path)), wizard_(wizard) {
  const std::wstring title = widen(std::string("Varnock v") + VERSION + " \xe2\x80\x94 " +
                                   (wizard_ ? "Setup" : "Settings"));
  // Not resizable: no sizing frame, no maximize box.
  root_ = CreateWindowExW(WS_EX_APPWINDOW | WS_EX_CONTROLPARENT | WS_EX_DLGMODALFRAME, kWindowClass,
                          title.c_str(), WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN,
                          CW_USEDEFAULT, CW_USEDEFAULT, 100, 100, owner, nullptr,
                          GetModuleHandleW(nullptr), this);
  if (root_ == nullptr) return;
  mailbox_->hwnd = root_;
  dpi_ = GetDpiForWindow(root_);
  if (dpi_ == 0) dpi_ = 96;
  make_fonts();
  page_brush_ = GetSysColorBrush(IsAppThemed() ? COLOR_WINDOW : COLOR_BTNFACE);
  values_ = load_settings_values(config_path_);
  build_vars();
  build_ui();
  layout();
}

SettingsDialog::~SettingsDialog() {
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->hwnd = nullptr;
  }
  if (root_ != nullptr && IsWindow(root_)) DestroyWindow(root_);
  if (font_ != nullptr) DeleteObject(font_);
  if (bold_font_ != nullptr) DeleteObject(bold_font_);
}

void SettingsDialog::make_fonts() {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi_)) {
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
    metrics.lfMessageFont.lfHeight =
        MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi_), 96);
  }
  // The fonts they replace stay with the caller, who frees them once no control uses them.
  font_ = CreateFontIndirectW(&metrics.lfMessageFont);
  LOGFONTW bold = metrics.lfMessageFont;
  bold.lfHeight = -MulDiv(9, static_cast<int>(dpi_), 72);
  bold.lfWeight = FW_BOLD;
  bold_font_ = CreateFontIndirectW(&bold);

  HDC dc = GetDC(root_);
  HGDIOBJ old = SelectObject(dc, font_);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  SIZE alphabet{};
  const wchar_t letters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  GetTextExtentPoint32W(dc, letters, 52, &alphabet);
  SelectObject(dc, old);
  ReleaseDC(root_, dc);
  char_w_ = std::max(1, static_cast<int>((alphabet.cx / 26 + 1) / 2));
  text_h_ = tm.tmHeight;
  control_h_ = tm.tmHeight + px(9);
}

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
  return std::max(chars * char_w_ + px(12), text_size(window_text(button), font_).cx + px(16));
}

HWND SettingsDialog::make(const wchar_t* cls, const std::wstring& text, DWORD style, HWND parent,
                          int id, DWORD ex_style) {
  HWND hwnd = CreateWindowExW(ex_style, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, 0, 0, 10,
                              10, parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                              GetModuleHandleW(nullptr), nullptr);
  SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  return hwnd;
}

HWND SettingsDialog::make_label(Page& page, std::string_view key) {
  return make(WC_STATICW, widen(std::string(setting_row(key).label)),
              SS_LEFTNOWORDWRAP | SS_NOPREFIX, page.hwnd);
}

HWND SettingsDialog::make_entry(HWND parent, std::string& var) {
  HWND entry =
      make(WC_EDITW, widen(var), WS_TABSTOP | ES_AUTOHSCROLL, parent, next_id_++, WS_EX_CLIENTEDGE);
  text_fields_[entry] = &var;
  return entry;
}

void SettingsDialog::build_vars() { fields_ = initial_fields(values_); }

void SettingsDialog::remember_field(std::string_view key, HWND control) {
  field_controls_[std::string(key)] = {static_cast<int>(pages_.size()) - 1, control};
}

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
  status_tips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                                 WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, root_, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
  // Long reasons wrap instead of running across the screen.
  if (status_tips_ != nullptr) SendMessageW(status_tips_, TTM_SETMAXTIPWIDTH, 0, px(400));
  if (wizard_) {
    welcome_ = make(WC_STATICW,
                    lines({L"Welcome to Varnock!", L"",
                           L"No configuration file was found. Please review the settings below",
                           L"and click \"Save & Start\" when you are ready."}),
                    SS_LEFT | SS_NOPREFIX, root_);
    SendMessageW(welcome_, WM_SETFONT, reinterpret_cast<WPARAM>(bold_font_), FALSE);
    bold_controls_.push_back(welcome_);
    colours_[welcome_] = kWelcomeColour;
  }
  tabs_ = make(WC_TABCONTROLW, L"", WS_TABSTOP | WS_CLIPSIBLINGS, root_, kTabsId);
  build_tab_connection();
  build_tab_paths();
  build_tab_scanning();
  build_tab_logging();
  build_tab_forwarding();
  build_tab_mirror();
  build_tab_updates();
  // Cancel before Save: the tab order follows the row from left to right. Neither is a default
  // button, so Enter in an entry saves nothing.
  cancel_ = make(WC_BUTTONW, L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, root_, kCancelId);
  save_ = make(WC_BUTTONW, wizard_ ? L"Save && Start" : L"Save", WS_TABSTOP | BS_PUSHBUTTON, root_,
               kSaveId);
  select_tab(0);
}

Page& SettingsDialog::tab_frame(const wchar_t* title) {
  // The title's "&" marks the letter that Alt selects the tab with.
  std::wstring text = title;
  TCITEMW item{};
  item.mask = TCIF_TEXT;
  item.pszText = text.data();
  SendMessageW(tabs_, TCM_INSERTITEMW, pages_.size(), reinterpret_cast<LPARAM>(&item));
  const size_t amp = text.find(L'&');
  mnemonics_.push_back(amp != std::wstring::npos && amp + 1 < text.size()
                           ? static_cast<wchar_t>(towlower(text[amp + 1]))
                           : L'\0');
  Page page;
  page.hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, kPageClass, L"", WS_CHILD | WS_CLIPSIBLINGS, 0,
                              0, 10, 10, root_, nullptr, GetModuleHandleW(nullptr), this);
  pages_.push_back(std::move(page));
  return pages_.back();
}

HWND SettingsDialog::add_label_entry(Page& page, std::string_view key, std::string& var,
                                     std::optional<std::string> hint, bool readonly) {
  Row row{RowKind::Entry};
  row.label = make_label(page, key);
  row.value = make_entry(page.hwnd, var);
  if (readonly) SendMessageW(row.value, EM_SETREADONLY, TRUE, 0);
  // The system's cue banner is the hint: grey, display only, gone while the entry has focus.
  // Only an entry that opens empty gets one.
  if (hint && var.empty()) {
    SendMessageW(row.value, EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(widen(*hint).c_str()));
  }
  remember_field(key, row.value);
  page.rows.push_back(row);
  return row.value;
}

HWND SettingsDialog::add_label_spinbox(Page& page, std::string_view key, std::string& var) {
  const SettingRow& setting = setting_row(key);
  Row row{RowKind::Spin};
  row.label = make_label(page, key);
  row.value = make_entry(page.hwnd, var);
  row.chars = 8;
  // The arrows step within the range; typed text stays as typed and is judged on Save.
  row.updown = make(UPDOWN_CLASSW, L"",
                    UDS_ALIGNRIGHT | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, page.hwnd);
  SendMessageW(row.updown, UDM_SETBUDDY, reinterpret_cast<WPARAM>(row.value), 0);
  SendMessageW(row.updown, UDM_SETRANGE32, static_cast<WPARAM>(setting.bounds.min),
               static_cast<LPARAM>(setting.bounds.max));
  const IntCheckResult start = check_int(var, "", setting.bounds.min, setting.bounds.max);
  SendMessageW(row.updown, UDM_SETPOS32, 0,
               static_cast<LPARAM>(start.value ? *start.value : setting.bounds.min));
  // Setting the position rewrote the entry: put the field's own text back.
  SetWindowTextW(row.value, widen(var).c_str());
  remember_field(key, row.value);
  page.rows.push_back(row);
  return row.value;
}

HWND SettingsDialog::add_label_check(Page& page, std::string_view key, bool& var) {
  Row row{RowKind::Check};
  row.value = make(WC_BUTTONW, widen(std::string(setting_row(key).label)),
                   WS_TABSTOP | BS_AUTOCHECKBOX, page.hwnd, next_id_++);
  SendMessageW(row.value, BM_SETCHECK, var ? BST_CHECKED : BST_UNCHECKED, 0);
  check_fields_[row.value] = &var;
  remember_field(key, row.value);
  page.rows.push_back(row);
  return row.value;
}

HWND SettingsDialog::add_label_browse_entry(Page& page, std::string_view key, std::string& var,
                                            int browse_id) {
  Row row{RowKind::Browse};
  row.label = make_label(page, key);
  row.value = make_entry(page.hwnd, var);
  row.chars = 36;
  row.button = make(WC_BUTTONW, L"Browse...", WS_TABSTOP | BS_PUSHBUTTON, page.hwnd, browse_id);
  remember_field(key, row.value);
  page.rows.push_back(row);
  return row.value;
}

HWND SettingsDialog::add_url_row(Page& page, std::string_view key, std::string& var,
                                 const std::string& hint, int test_id, HWND& button, HWND& status) {
  Row row{RowKind::Url};
  row.label = make_label(page, key);
  row.value = make_entry(page.hwnd, var);
  row.chars = 32;
  if (var.empty()) {
    SendMessageW(row.value, EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(widen(hint).c_str()));
  }
  button = row.button = make(WC_BUTTONW, L"Test", WS_TABSTOP | BS_PUSHBUTTON, page.hwnd, test_id);
  // SS_NOTIFY: the status takes the mouse, so that its tooltip shows.
  status = row.status =
      make(WC_STATICW, L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS | SS_NOTIFY, page.hwnd);
  if (status_tips_ != nullptr) {
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = page.hwnd;
    tool.uId = reinterpret_cast<UINT_PTR>(status);
    tool.lpszText = const_cast<wchar_t*>(L"");
    SendMessageW(status_tips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  remember_field(key, row.value);
  page.rows.push_back(row);
  return row.value;
}

void SettingsDialog::add_help(Page& page, const std::wstring& text, int wrap, int above, int below,
                              COLORREF colour) {
  Row row{RowKind::Help};
  row.value = make(WC_STATICW, text, SS_LEFT | SS_NOPREFIX, page.hwnd);
  colours_[row.value] = colour;
  row.wrap = wrap;
  row.above = above;
  row.below = below;
  page.rows.push_back(row);
}

void SettingsDialog::build_tab_connection() {
  Page& p = tab_frame(L"&Connection");
  api_url_entry_ = add_url_row(p, "api_url", fields_.var_api_url, std::string(kApiUrlHint),
                               kTestApiId, test_button_, test_status_label_);
  add_label_spinbox(p, "api_interval", fields_.var_api_interval);
  add_label_entry(p, "source_id", fields_.var_source_id, source_id_hint(platform::host_name()));
  add_label_entry(p, "source_type", fields_.var_source_type, std::nullopt, true);
  add_label_entry(p, "local_timezone", fields_.var_local_timezone, std::string(kTimezoneHint));
  add_help(p, L"Used to convert MLG file timestamps (local time) to UTC for corvane.", 340, 0, 4,
           kHelpColour);
}

void SettingsDialog::build_tab_paths() {
  Page& p = tab_frame(L"&Paths");
  thordata_entry_ =
      add_label_browse_entry(p, "thordata_path", fields_.var_thordata_path, kBrowseThordataId);
  log_entry_ = add_label_browse_entry(p, "log_file", fields_.var_log_file, kBrowseLogId);
}

void SettingsDialog::build_tab_scanning() {
  Page& p = tab_frame(L"Sca&nning");
  add_label_spinbox(p, "scan_interval", fields_.var_scan_interval);
}

void SettingsDialog::build_tab_logging() {
  Page& p = tab_frame(L"&Logging");
  add_label_check(p, "enable_logging", fields_.var_enable_logging);
  add_label_spinbox(p, "log_retention_days", fields_.var_log_retention_days);
}

void SettingsDialog::build_tab_forwarding() {
  Page& p = tab_frame(L"&QMR Forward");
  add_label_check(p, "qmr_forward_enabled", fields_.var_qmr_enabled);
  qmr_url_entry_ = add_url_row(p, "qmr_url", fields_.var_qmr_url, std::string(kQmrUrlHint),
                               kTestQmrId, qmr_test_button_, qmr_test_status_label_);
  add_label_spinbox(p, "qmr_forward_interval", fields_.var_qmr_forward_interval);
  add_label_spinbox(p, "qmr_quiescence_seconds", fields_.var_qmr_quiescence);
  add_label_spinbox(p, "qmr_missing_report_grace_seconds", fields_.var_qmr_grace);
  add_label_spinbox(p, "qmr_http_timeout", fields_.var_qmr_http_timeout);
  add_label_spinbox(p, "qmr_max_forwards_per_pass", fields_.var_qmr_max_per_pass);
  add_label_spinbox(p, "qmr_max_event_age_days", fields_.var_qmr_max_age_days);
  state_entry_ =
      add_label_browse_entry(p, "qmr_state_file", fields_.var_qmr_state_file, kBrowseStateId);
  add_help(p,
           lines({L"Forwards .IDFH (histogram) and .IDFW (waveform) event files plus their",
                  L"TXT/<basename>.txt sidecars to a Pravik QMR server.",
                  L"Idempotent: each file is tracked by sha256, so re-scans never re-POST.",
                  L"If the TXT sidecar appears AFTER the binary was forwarded alone, the",
                  L"next pass will re-forward so the relay can refresh the DB row with",
                  L"device-authoritative PPV/ZCFreq/peak values.",
                  L"State file blank \u2192 defaults to <log_dir>\\varnock_forwarded.json."}),
           420, 8, 4, kHelpColour);
}

void SettingsDialog::build_tab_mirror() {
  Page& p = tab_frame(L"&Mirror");
  add_help(p,
           lines({L"Optional dual-send: post each heartbeat and event to a SECOND",
                  L"(\"mirror\") server in addition to the primary. Best-effort \u2014 the",
                  L"mirror can never delay or fail the primary. Leave blank to disable."}),
           420, 6, 8, kWelcomeColour);
  add_label_entry(p, "mirror_api_url", fields_.var_mirror_api_url);
  add_label_entry(p, "mirror_qmr_url", fields_.var_mirror_qmr_url);
  mirror_state_entry_ = add_label_browse_entry(
      p, "mirror_qmr_state_file", fields_.var_mirror_qmr_state_file, kBrowseMirrorStateId);
  add_help(
      p,
      lines({L"Mirror Corvane URL \u2192 base like http://192.168.1.60:8001 (heartbeats).",
             L"Mirror QMR URL \u2192 base like http://192.168.1.60:8200 (events).",
             L"The event mirror keeps its OWN state file, so nothing is lost while",
             L"the mirror is down \u2014 pending events are delivered once it returns.",
             L"A quick reachability check skips the mirror cleanly when unreachable,",
             L"so the primary is never slowed.",
             L"State file blank \u2192 defaults to <log_dir>\\varnock_forwarded_mirror.json."}),
      420, 8, 4, kHelpColour);
}

void SettingsDialog::build_tab_updates() {
  Page& p = tab_frame(L"&Updates");
  Row version{RowKind::Version};
  version.label = make(WC_STATICW, L"Current Version", SS_LEFTNOWORDWRAP | SS_NOPREFIX, p.hwnd);
  version.value =
      make(WC_STATICW, widen(std::string("v") + VERSION), SS_LEFT | SS_NOPREFIX, p.hwnd);
  SendMessageW(version.value, WM_SETFONT, reinterpret_cast<WPARAM>(bold_font_), FALSE);
  bold_controls_.push_back(version.value);
  version.above = 8;
  version.below = 2;
  p.rows.push_back(version);

  Row choice{RowKind::Radios};
  choice.label = make_label(p, "update_source");
  const std::pair<const wchar_t*, const char*> options[] = {
      {L"Gitea (default)", "gitea"}, {L"Custom URL", "url"}, {L"Disabled", "disabled"}};
  for (int i = 0; i < 3; ++i) {
    // The first radio starts the group: Tab reaches the group once, the arrows move within it.
    radios_[i] =
        make(WC_BUTTONW, options[i].first,
             BS_AUTORADIOBUTTON | (i == 0 ? WS_GROUP | WS_TABSTOP : 0), p.hwnd, kRadioGiteaId + i);
    SendMessageW(radios_[i], BM_SETCHECK,
                 fields_.var_update_source == options[i].second ? BST_CHECKED : BST_UNCHECKED, 0);
    choice.radios.push_back(radios_[i]);
  }
  choice.above = 8;
  choice.below = 2;
  p.rows.push_back(choice);

  Row url{RowKind::Entry};
  url.label = make_label(p, "update_url");
  // A new group: the arrows of the radio group stop before the entry.
  url.value = update_url_entry_ = make_entry(p.hwnd, fields_.var_update_url);
  SetWindowLongPtrW(url.value, GWL_STYLE, GetWindowLongPtrW(url.value, GWL_STYLE) | WS_GROUP);
  remember_field("update_url", url.value);
  p.rows.push_back(url);

  add_help(p,
           lines({L"Gitea: checks the Gitea release page automatically every 5 minutes.",
                  L"Custom URL: fetches version.txt and varnock.exe from a web",
                  L"server \u2014 use when Gitea is not reachable (e.g. corvane URL).",
                  L"Disabled: no automatic update checks. Remote push from corvane",
                  L"still works when disabled."}),
           380, 4, 8, kHelpColour);
  on_update_source_change();
}

void SettingsDialog::on_update_source_change() {
  static const char* const kValues[] = {"gitea", "url", "disabled"};
  for (int i = 0; i < 3; ++i) {
    if (SendMessageW(radios_[i], BM_GETCHECK, 0, 0) == BST_CHECKED) {
      fields_.var_update_source = kValues[i];
    }
  }
  EnableWindow(update_url_entry_, fields_.var_update_source == "url");
}

SIZE SettingsDialog::layout_page(Page& page, int width, bool apply) {
  const int x0 = px(4 + 8);
  int col0 = 0;
  for (const Row& r : page.rows) {
    if (r.label != nullptr) col0 = std::max<int>(col0, text_size(window_text(r.label), font_).cx);
  }
  col0 += px(2);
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
    const int label_top = y + (control_h_ - text_h_) / 2;
    if (r.label != nullptr) place(r.label, x0, label_top, col0, text_h_);
    const int stretch = std::max(0, width - right_gap - x1);
    switch (r.kind) {
      case RowKind::Entry: {
        const int w = r.chars * char_w_ + px(8);
        needed = std::max(needed, x1 + w + right_gap);
        place(r.value, x1, y, std::max(w, stretch), control_h_);
        break;
      }
      case RowKind::Spin: {
        const int arrows = GetSystemMetricsForDpi(SM_CXVSCROLL, dpi_);
        const int w = r.chars * char_w_ + px(8);
        needed = std::max(needed, x1 + w + arrows + right_gap);
        place(r.value, x1, y, w, control_h_);
        place(r.updown, x1 + w, y, arrows, control_h_);
        break;
      }
      case RowKind::Check: {
        const int w = text_size(window_text(r.value), font_).cx +
                      GetSystemMetricsForDpi(SM_CXMENUCHECK, dpi_) + px(8);
        needed = std::max(needed, x0 + w + right_gap);
        place(r.value, x0, y, w, control_h_);
        break;
      }
      case RowKind::Browse: {
        const int b = button_width(r.button, 9);
        const int min_entry = r.chars * char_w_ + px(8);
        needed = std::max(needed, x1 + min_entry + px(4) + b + right_gap);
        const int entry = std::max(min_entry, stretch - px(4) - b);
        place(r.value, x1, y, entry, control_h_);
        place(r.button, x1 + entry + px(4), y, b, control_h_);
        break;
      }
      case RowKind::Url: {
        const int b = button_width(r.button, 6);
        // Room for the longest usual status: "Failed: " and a reason cut to 30 characters.
        const int status = std::max(20 * char_w_, text_size(L"Failed: ", font_).cx +
                                                      static_cast<int>(kTestReasonChars) * char_w_);
        const int min_entry = r.chars * char_w_ + px(8);
        const int tail = px(4) + b + px(6) + status;
        needed = std::max(needed, x1 + min_entry + tail + right_gap);
        const int entry = std::max(min_entry, stretch - tail);
        place(r.value, x1, y, entry, control_h_);
        place(r.button, x1 + entry + px(4), y, b, control_h_);
        place(r.status, x1 + entry + px(4) + b + px(6), label_top, status, text_h_);
        break;
      }
      case RowKind::Help: {
        // Wrapped at the given width, widened to the longest line so that a wider system font
        // does not break the lines again.
        const std::wstring text = window_text(r.value);
        const int wrap = std::max(px(r.wrap), text_size(text, font_).cx + px(2));
        const Extent s = text_size(text, font_, wrap);
        height = s.cy;
        needed = std::max(needed, x0 + s.cx + right_gap);
        place(r.value, x0, y, s.cx + px(2), s.cy);
        break;
      }
      case RowKind::Version: {
        const Extent s = text_size(window_text(r.value), bold_font_);
        height = std::max(text_h_, static_cast<int>(s.cy));
        needed = std::max(needed, x1 + static_cast<int>(s.cx) + right_gap);
        place(r.label, x0, y, col0, text_h_);
        place(r.value, x1, y, s.cx + px(2), s.cy);
        break;
      }
      case RowKind::Radios: {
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
  return {needed, y + px(4)};
}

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
    const int wrap = std::max(px(460), text_size(text, bold_font_).cx + px(2));
    const Extent s = text_size(text, bold_font_, wrap);
    MoveWindow(welcome_, margin_x, y, s.cx + px(2), s.cy, FALSE);
    content_w = s.cx + px(2);
    y += s.cy + px(8);
  }
  RECT tab_rect{0, 0, page_w, page_h};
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
  const int save_w = button_width(save_, 14);
  const int cancel_w = button_width(cancel_, 10);
  const int right = margin_x + content_w;
  MoveWindow(save_, right - save_w, y, save_w, control_h_, FALSE);
  MoveWindow(cancel_, right - save_w - px(4) - cancel_w, y, cancel_w, control_h_, FALSE);
  y += control_h_ + px(8);

  RECT frame{0, 0, content_w + 2 * margin_x, y};
  AdjustWindowRectExForDpi(&frame, static_cast<DWORD>(GetWindowLongPtrW(root_, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrW(root_, GWL_EXSTYLE)), dpi_);
  SetWindowPos(root_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  InvalidateRect(root_, nullptr, TRUE);
}

void SettingsDialog::select_tab(int index) {
  if (index < 0 || index >= static_cast<int>(pages_.size())) return;
  SendMessageW(tabs_, TCM_SETCURSEL, static_cast<WPARAM>(index), 0);
  for (int i = 0; i < static_cast<int>(pages_.size()); ++i) {
    ShowWindow(pages_[static_cast<size_t>(i)].hwnd, i == index ? SW_SHOW : SW_HIDE);
  }
}

bool SettingsDialog::pre_translate(const MSG& msg) {
  if (msg.hwnd != root_ && !IsChild(root_, msg.hwnd)) return false;
  const int count = static_cast<int>(pages_.size());
  const int current = static_cast<int>(SendMessageW(tabs_, TCM_GETCURSEL, 0, 0));
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_TAB && (GetKeyState(VK_CONTROL) & 0x8000)) {
    const int step = (GetKeyState(VK_SHIFT) & 0x8000) ? count - 1 : 1;
    select_tab((current + step) % count);
    SetFocus(tabs_);
    return true;
  }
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

void SettingsDialog::read_fields() {
  for (const auto& [entry, var] : text_fields_) *var = narrow(window_text(entry));
  for (const auto& [box, var] : check_fields_) {
    *var = SendMessageW(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  on_update_source_change();
}

void SettingsDialog::test_connection() {
  run_test(fields_.var_api_url, test_button_, test_status_label_, api_url_entry_, kTestApiId);
}

void SettingsDialog::test_qmr_connection() {
  run_test(fields_.var_qmr_url, qmr_test_button_, qmr_test_status_label_, qmr_url_entry_,
           kTestQmrId);
}

void SettingsDialog::show_status(HWND status, const TestStatus& s) {
  colours_[status] = colour_of(s.colour);
  SetWindowTextW(status, widen(s.text).c_str());
  InvalidateRect(status, nullptr, TRUE);
  if (status_tips_ != nullptr) {
    std::wstring full = widen(s.full_text);
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.hwnd = GetParent(status);
    tool.uId = reinterpret_cast<UINT_PTR>(status);
    tool.lpszText = full.data();
    SendMessageW(status_tips_, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

void SettingsDialog::run_test(const std::string& var, HWND button, HWND status, HWND entry,
                              int test_id) {
  read_fields();
  show_status(status, testing_status());
  const std::optional<std::string> url = health_url(var);
  if (!url) {
    show_status(status, nothing_to_test_status());
    return;
  }
  // A disabled control cannot keep the focus: the keyboard waits in the entry meanwhile and
  // goes back to the button with the answer, so that Space tests again.
  focus_back_[test_id] = GetFocus() == button;
  if (focus_back_[test_id]) SetFocus(entry);
  EnableWindow(button, FALSE);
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
    std::lock_guard lock(mailbox->mutex);
    if (mailbox->hwnd == nullptr) return;
    mailbox->results[test_id] = result;
    PostMessageW(mailbox->hwnd, kWmTestDone, static_cast<WPARAM>(test_id), 0);
  }).detach();
}

void SettingsDialog::on_save() {
  read_fields();
  const SaveValuesResult result = validate_and_map(fields_);
  if (result.refused()) {
    MessageBoxW(root_, widen(result.error).c_str(), L"Validation Error", MB_OK | MB_ICONERROR);
    focus_field(result.field);
    return;
  }
  if (!result.warning.empty() &&
      MessageBoxW(root_, widen(result.warning).c_str(), L"Validation Warning",
                  MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES) {
    focus_field(result.field);
    return;
  }
  if (const ConfigSaveStatus status = save_settings_values(config_path_, *result.values);
      !status.saved()) {
    MessageBoxW(root_, widen("Could not write config.json:\n" + status.error()).c_str(),
                L"Save Error", MB_OK | MB_ICONERROR);
    return;
  }
  saved_ = true;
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
  if (FAILED(dialog->Show(owner))) return std::nullopt;
  IShellItem* item = nullptr;
  if (FAILED(dialog->GetResult(&item))) return std::nullopt;
  wchar_t* path = nullptr;
  std::optional<std::string> out;
  if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) {
    std::string text = narrow(path);
    std::replace(text.begin(), text.end(), '/', '\\');
    out = std::move(text);
    CoTaskMemFree(path);
  }
  item->Release();
  return out;
}

void SettingsDialog::browse_thordata() {
  read_fields();
  const std::string& var = fields_.var_thordata_path;
  with_chooser<IFileOpenDialog>(CLSID_FileOpenDialog, [&](IFileOpenDialog* dialog) {
    DWORD options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM);
    dialog->SetTitle(L"Select THORDATA Folder");
    set_start_folder(dialog, var.empty() ? platform::root_folder() : var);
    if (const auto path = picked_path(dialog, root_)) {
      SetWindowTextW(thordata_entry_, widen(*path).c_str());
    }
  });
}

void SettingsDialog::browse_save_file(std::string& var, HWND entry, const wchar_t* title,
                                      const wchar_t* extension,
                                      const std::vector<COMDLG_FILTERSPEC>& types,
                                      std::string_view default_name) {
  read_fields();
  const ChooserStart start = chooser_start(var, default_name, platform::root_folder());
  with_chooser<IFileSaveDialog>(CLSID_FileSaveDialog, [&](IFileSaveDialog* dialog) {
    DWORD options = 0;
    dialog->GetOptions(&options);
    dialog->SetOptions(options | FOS_FORCEFILESYSTEM);
    dialog->SetTitle(title);
    dialog->SetFileTypes(static_cast<UINT>(types.size()), types.data());
    dialog->SetDefaultExtension(extension);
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
    case kTestApiId:
      test_connection();
      return true;
    case kTestQmrId:
      test_qmr_connection();
      return true;
    case kBrowseThordataId:
      browse_thordata();
      return true;
    case kBrowseLogId:
      browse_save_file(
          fields_.var_log_file, log_entry_, L"Select Log File", L"log",
          {{L"Log files", L"*.log"}, {L"Text files", L"*.txt"}, {L"All files", L"*.*"}},
          "varnock.log");
      return true;
    case kBrowseStateId:
      browse_save_file(fields_.var_qmr_state_file, state_entry_, L"Select QMR State File", L"json",
                       {{L"JSON files", L"*.json"}, {L"All files", L"*.*"}},
                       "varnock_forwarded.json");
      return true;
    case kBrowseMirrorStateId:
      browse_save_file(fields_.var_mirror_qmr_state_file, mirror_state_entry_,
                       L"Select Mirror State File", L"json",
                       {{L"JSON files", L"*.json"}, {L"All files", L"*.*"}},
                       "varnock_forwarded_mirror.json");
      return true;
    case kRadioGiteaId:
    case kRadioUrlId:
    case kRadioDisabledId:
      if (code == BN_CLICKED) on_update_source_change();
      return true;
    default:
      (void)control;
      return false;
  }
}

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
      return reinterpret_cast<LRESULT>(hwnd == root_ ? GetSysColorBrush(COLOR_BTNFACE)
                                                     : page_brush_);
    }
    case kWmTestDone: {
      const int id = static_cast<int>(wp);
      TestStatus result;
      {
        std::lock_guard lock(mailbox_->mutex);
        const auto it = mailbox_->results.find(id);
        if (it == mailbox_->results.end()) return 0;
        result = it->second;
        mailbox_->results.erase(it);
      }
      const HWND button = id == kTestApiId ? test_button_ : qmr_test_button_;
      const HWND entry = id == kTestApiId ? api_url_entry_ : qmr_url_entry_;
      show_status(id == kTestApiId ? test_status_label_ : qmr_test_status_label_, result);
      EnableWindow(button, TRUE);
      if (focus_back_[id] && GetFocus() == entry) SetFocus(button);
      return 0;
    }
    case WM_ERASEBKGND:
      if (hwnd != root_) {
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(reinterpret_cast<HDC>(wp), &r, page_brush_);
        return 1;
      }
      break;
    case WM_CLOSE:
      if (hwnd == root_) {
        on_cancel();
        return 0;
      }
      break;
    case WM_DPICHANGED:
      if (hwnd == root_) {
        dpi_ = HIWORD(wp);
        const HFONT old_font = font_;
        const HFONT old_bold_font = bold_font_;
        make_fonts();
        EnumChildWindows(
            root_,
            [](HWND child, LPARAM self) -> BOOL {
              auto* d = reinterpret_cast<SettingsDialog*>(self);
              const bool bold = std::find(d->bold_controls_.begin(), d->bold_controls_.end(),
                                          child) != d->bold_controls_.end();
              SendMessageW(child, WM_SETFONT,
                           reinterpret_cast<WPARAM>(bold ? d->bold_font_ : d->font_), FALSE);
              return TRUE;
            },
            reinterpret_cast<LPARAM>(this));
        DeleteObject(old_font);
        DeleteObject(old_bold_font);
        const auto* suggested = reinterpret_cast<const RECT*>(lp);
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
    SettingsDialog dialog(owner, config_path, wizard);
    const HWND root = dialog.root();
    if (root != nullptr) {
      RECT r;
      GetWindowRect(root, &r);
      const WindowOrigin o =
          centred_origin(r.right - r.left, r.bottom - r.top, GetSystemMetrics(SM_CXSCREEN),
                         GetSystemMetrics(SM_CYSCREEN));
      SetWindowPos(root, HWND_TOP, static_cast<int>(o.x), static_cast<int>(o.y), 0, 0,
                   SWP_NOSIZE | SWP_SHOWWINDOW);
      SetForegroundWindow(root);
      // Start on the tabs, not in an entry, so that the hint texts show.
      SetFocus(GetDlgItem(root, kTabsId));
      MSG msg;
      while (IsWindow(root)) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
          // Someone asked the thread to end: close the dialog and hand the request on.
          quit = got == 0;
          quit_code = msg.wParam;
          break;
        }
        if (dialog.pre_translate(msg) || IsDialogMessageW(root, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      saved = dialog.saved();
    }
  }
  DestroyWindow(owner);
  if (SUCCEEDED(com)) CoUninitialize();
  if (quit) PostQuitMessage(static_cast<int>(quit_code));
  return saved;
}

}  // namespace varnock
