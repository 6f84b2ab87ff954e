/*
 * Looks up rows in the constant dialog layout and builds the window title, button, version and
 * hint strings, plus labels with access-key marks.
 */
#include "settings/settings_layout.h"

#include <stdexcept>

#include "core/version.h"

namespace varnock {

const DialogRow& dialog_row(std::string_view key) {
  for (const DialogTabLayout& tab : kDialogLayout) {
    for (const DialogRow& row : tab.rows) {
      // Help and Version rows have empty keys, so an empty key never matches.
      if (!row.key.empty() && row.key == key) return row;
    }
  }
  throw std::out_of_range("no dialog row for " + std::string(key));
}

std::string window_title(bool wizard) {
  return std::string("Varnock v") + VERSION + " \u2014 " + (wizard ? "Setup" : "Settings");
}

std::string_view save_text(bool wizard) { return wizard ? "Save & Start" : "Save"; }

std::string version_text() { return std::string("v") + VERSION; }

std::optional<std::string> hint_text(const DialogRow& row, std::string_view host_name) {
  if (row.hint.empty()) return std::nullopt;
  if (row.hint_names_host) return source_id_hint(host_name);
  return std::string(row.hint);
}

std::string with_access_key(std::string_view text, char access_key) {
  std::string out;
  // Starting as already marked when access_key is 0 means no letter gets a mark; for example
  // ("A&B", 'B') gives "A&&&B".
  bool marked = access_key == 0;
  for (char c : text) {
    if (c == '&') {
      out += "&&";
      continue;
    }
    if (!marked && c == access_key) {
      out += '&';
      marked = true;
    }
    out += c;
  }
  return out;
}

}  // namespace varnock
