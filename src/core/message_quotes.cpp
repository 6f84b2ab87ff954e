/*
 * Two ways to quote text for a message. quoted_as_typed escapes only line-breaking and control
 * bytes and keeps every other byte, backslashes included. json_quoted replaces invalid UTF-8
 * before handing the text to the JSON string writer.
 */
#include "core/message_quotes.h"

#include "core/json_text.h"
#include "core/utf8.h"

namespace varnock {

std::string quoted_as_typed(std::string_view text, char quote) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(1, quote);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += quote;
  return out;
}

std::string json_quoted(std::string_view utf8) {
  std::string out;
  append_json_string(out, utf8_replace_invalid(utf8));
  return out;
}

}  // namespace varnock
