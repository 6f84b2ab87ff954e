#pragma once
// Exact JSON text for the three layouts the program writes: the one-line heartbeat (", " and
// ": "), and the two-space, CR LF, no-final-line-break form of the state file and config file.
// Member order is the value's own (ordered_json keeps insertion order, json sorts keys).
// Output is pure ASCII: everything outside space..tilde is escaped, \u in lower-case hex,
// surrogate pairs above U+FFFF, invalid UTF-8 as \ufffd, solidus unescaped.
// Also Python-style literal rendering (repr) used in messages. Pure functions, any thread.
// The UTF-8 codec these rest on is core/utf8.h.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace varnock {

std::string json_one_line(const nlohmann::ordered_json& value);
std::string json_one_line(const nlohmann::json& value);

std::string json_pretty_crlf(const nlohmann::ordered_json& value);
std::string json_pretty_crlf(const nlohmann::json& value);

// Appends `utf8` as a quoted, ASCII-only JSON string. In the generalized form a surrogate code
// point encoded in the text is written as its own \u escape; in the strict one it is invalid input.
void append_json_string(std::string& out, std::string_view utf8, Utf8Form form = Utf8Form::kStrict);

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

// Parses `text` as JSON like parse(), but refuses an object that names one key twice: the reader
// would keep the last value silently, so a signed or stored text and what is acted on could
// differ. Throws nlohmann::json::exception for text that is not JSON and std::runtime_error
// ("the key \"version\" appears twice in one object") for a repeated key.
nlohmann::json parse_json_unique_keys(std::string_view text);
nlohmann::ordered_json parse_ordered_json_unique_keys(std::string_view text);

}  // namespace varnock
