#pragma once
// Small text rules shared by the agent, the forwarder, the settings and the dialog: ASCII
// lower-casing, trimming Unicode white space, whole-number syntax, and whole-file reading with
// the refusal of a byte-order mark. Pure functions apart from the file read; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varnock {

// `c` lower-cased when it is an ASCII capital; every other byte unchanged.
constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view text);

// `text` without surrounding white space: ASCII white space, the information separators
// (0x1C-0x1F) and the Unicode spaces (an address pasted from a web page often ends in a no-break
// space). Works on the bytes, so text that is not valid UTF-8 keeps its inner bytes.
std::string trim_text(std::string_view text);

// A whole number written as an optional sign and decimal digits.
struct WholeNumberText {
  bool negative = false;
  std::string digits;            // without leading zeros; "0" for zero
  std::optional<int64_t> value;  // nullopt when the number does not fit in 64 bits
  // The number in plain form: "-" when negative (never for zero) and the digits.
  std::string plain() const;
};
struct WholeNumberSyntax {
  // Single "_" between digits, as Python's int() takes them ("1_000").
  bool underscores_between_digits = false;
};
// `text` read as a whole number, nothing around it (trim first where white space may surround
// it); nullopt when it is not one.
std::optional<WholeNumberText> parse_whole_number(std::string_view text,
                                                  WholeNumberSyntax syntax = {});

// A whole file's bytes, or why they cannot be used.
struct WholeFile {
  std::string bytes;
  std::error_code error;         // opening or reading failed
  bool byte_order_mark = false;  // starts with a UTF-8 byte-order mark (then `bytes` is empty)
  bool ok() const { return !error && !byte_order_mark; }
};
// Reads the file at `path` (UTF-8) whole. A file that starts with a UTF-8 byte-order mark is
// refused: the JSON reader would skip one, and the files of this program never have one.
WholeFile read_whole_file(const std::string& path);

// How much of a text Varnock did not write (server replies, versions, error details, file names
// from the tree) a log line or the status text carries.
inline constexpr size_t kOutsideTextChars = 300;

// `text` fit for one log line or status line: invalid UTF-8 becomes U+FFFD, line breaks become
// spaces (one message, one line), and beyond `max_chars` characters it is cut with "…" and the
// original length, e.g. "1.2.3xxx… (900000 characters)".
std::string cut_outside_text(std::string_view text, size_t max_chars = kOutsideTextChars);

// The description of a JSON parse error without the library's "[json.exception.parse_error.101] "
// prefix.
std::string json_error_text(std::string_view what);

}  // namespace varnock
