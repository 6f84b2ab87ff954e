/*
 * Byte-level text helpers. Trimming matches a fixed list of UTF-8 white-space sequences at either
 * end. Whole numbers are parsed digit by digit with overflow detection. Whole-file reads reject a
 * leading byte-order mark, the JSON library's error prefix can be stripped, and outside text can
 * be clipped to a character count with line breaks flattened.
 */
#include "core/text.h"

#include <limits>

#include "core/json_text.h"
#include "platform/files.h"

namespace varnock {
namespace {

// White space in UTF-8: ASCII, the information separators and the Unicode spaces.
// clang-format off
constexpr std::string_view kWhiteSpace[] = {
    " ", "\t", "\n", "\v", "\f", "\r", "\x1c", "\x1d", "\x1e", "\x1f",
    "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
    "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
// clang-format on

// The length of the white-space character that `s` starts (or, with `at_end`, ends) with; 0 when
// none. UTF-8 synchronises on its own, so a match at the end is a whole character.
size_t white_space_at(std::string_view s, bool at_end) {
  for (std::string_view w : kWhiteSpace) {
    // Compares the prefix or suffix of s with each entry in turn and returns the first match's
    // byte length.
    if (s.size() >= w.size() && s.substr(at_end ? s.size() - w.size() : 0, w.size()) == w) {
      return w.size();
    }
  }
  return 0;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string trim_text(std::string_view text) {
  while (const size_t n = white_space_at(text, false)) text.remove_prefix(n);
  while (const size_t n = white_space_at(text, true)) text.remove_suffix(n);
  // Whole characters are removed from each end until neither end matches; white space inside is
  // kept.
  return std::string(text);
}

std::string WholeNumberText::plain() const {
  // A negative zero prints as "0".
  return (negative && digits != "0" ? "-" : "") + digits;
}

std::optional<WholeNumberText> parse_whole_number(std::string_view text, WholeNumberSyntax syntax) {
  WholeNumberText n;
  // At most one sign is taken; a second one such as in "+-5" fails the digit check.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    n.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // An empty text or a bare sign is refused.
  if (text.empty()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // An underscore is skipped only after a non-underscore and before the last character. "1_000"
    // passes, while "_1", "1_" and "1__0" fail because the underscore reaches the digit check.
    const bool joins_digits = syntax.underscores_between_digits && c == '_' && i > 0 &&
                              i + 1 < text.size() && text[i - 1] != '_';
    if (joins_digits) continue;
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros are dropped as digits arrive: "007" keeps "7", and "000" keeps "0".
    if (n.digits == "0") n.digits.clear();
    n.digits += c;
  }
  // Accumulate as a negative number: its range holds the one value the positive side lacks.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  for (const char c : n.digits) {
    const int digit = c - '0';
    // Tests value*10-digit >= kMin without computing it. Digits "9223372036854775808" reach
    // exactly kMin; one more digit returns n with value unset.
    if (value < (kMin + digit) / 10) return n;
    value = value * 10 - digit;
  }
  if (!n.negative) {
    // That same magnitude without a minus sign cannot be negated, so it also stays without a
    // value.
    if (value == kMin) return n;
    value = -value;
  }
  n.value = value;
  return n;
}

WholeFile read_whole_file(const std::string& path) {
  WholeFile file;
  // Reads in 64 KiB chunks and appends each one to bytes.
  file.error = platform::read_file_chunks(
      path, 1 << 16, [&](const char* data, size_t n) { file.bytes.append(data, n); });
  // On a read error or a byte-order mark the bytes are cleared, so no partial or marked content
  // leaks out; ok() tells these cases from an empty file.
  if (file.error) {
    file.bytes.clear();
  } else if (file.bytes.starts_with(kByteOrderMark)) {
    file.byte_order_mark = true;
    file.bytes.clear();
  }
  return file;
}

std::string json_error_text(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (const auto end = what.find("] "); end != std::string_view::npos)
      what.remove_prefix(end + 2);
  }
  return std::string(what);
}

std::string cut_outside_text(std::string_view text, size_t max_chars) {
  // Invalid bytes are replaced first, so the counting below sees only well-formed UTF-8.
  std::string clean = utf8_replace_invalid(text);
  size_t chars = 0;
  size_t cut_at = clean.size();
  for (size_t i = 0; i < clean.size(); ++i) {
    char& c = clean[i];
    if (c == '\r' || c == '\n') c = ' ';
    // Continuation bytes (10xxxxxx) are skipped, so chars counts lead bytes, one per character.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // inside a character
    // cut_at is the byte offset of the character after the first max_chars, so the cut never
    // splits a character. Counting runs on for the total: 5 characters with max_chars 3 keep 3 and
    // gain "… (5 characters)".
    if (chars == max_chars) cut_at = i;
    ++chars;
  }
  if (chars <= max_chars) return clean;
  clean.resize(cut_at);
  clean += "\u2026 (" + std::to_string(chars) + " characters)";
  return clean;
}

}  // namespace varnock
