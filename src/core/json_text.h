#pragma once
// Exact JSON text for the three layouts the program writes: the one-line heartbeat (", " and
// ": "), and the two-space, CR LF, no-final-line-break form of the state file and config file.
// Member order is the value's own (ordered_json keeps insertion order, json sorts keys).
// Output is pure ASCII: everything outside space..tilde is escaped, \u in lower-case hex,
// surrogate pairs above U+FFFF, invalid UTF-8 as \ufffd, solidus unescaped.
// Also Python-style literal rendering (repr) used in messages. Pure functions, any thread.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace varnock {

std::string json_one_line(const nlohmann::ordered_json& value);
std::string json_one_line(const nlohmann::json& value);

std::string json_pretty_crlf(const nlohmann::ordered_json& value);
std::string json_pretty_crlf(const nlohmann::json& value);

// Appends `utf8` as a quoted, ASCII-only JSON string.
void append_json_string(std::string& out, std::string_view utf8);

// Python repr of a text: 'abc', "it's", with \n, \t, \\, \xNN, \uNNNN escapes; printable
// non-ASCII characters stay as they are.
std::string py_repr_text(std::string_view utf8);
// Python repr of a JSON value: None, True, False, numbers plainly, text as py_repr_text, lists and
// dicts in Python's form ({'a': 1, 'b': [None]}).
std::string py_repr(const nlohmann::json& value);
std::string py_repr(const nlohmann::ordered_json& value);

// Python's truth value: false for null, false, zero, "", [] and {}; true otherwise.
bool json_truthy(const nlohmann::json& value);
bool json_truthy(const nlohmann::ordered_json& value);

// True when containers nest deeper than `limit` levels (the root counts as 1). Copying and
// rendering recurse once per level, so outside documents are checked before either. Iterative.
bool json_nests_deeper_than(const nlohmann::json& root, size_t limit);
bool json_nests_deeper_than(const nlohmann::ordered_json& root, size_t limit);

// Decodes `bytes` as UTF-8, replacing every invalid sequence with U+FFFD (as Python's
// errors="replace" does: one replacement per maximal invalid subpart).
std::string utf8_replace_invalid(std::string_view bytes);
// Decodes valid UTF-8 into code points; invalid sequences become U+FFFD.
std::u32string utf8_to_code_points(std::string_view utf8);
std::string code_points_to_utf8(std::u32string_view cps);
// The first `n` code points of `utf8`.
std::string utf8_prefix(std::string_view utf8, size_t n);
// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace varnock
