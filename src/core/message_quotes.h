#pragma once
// How messages quote what a user typed or a server sent. Pure functions, any thread.
#include <string>
#include <string_view>

namespace varnock {

// `text` between quotation marks (`quote`, a double one unless given) as the user typed it, for
// messages that name a path or a setting: a backslash stays one backslash. Control characters,
// which would break the message's line, are written as \n, \r, \t or \xNN.
std::string quoted_as_typed(std::string_view text, char quote = '"');

// `utf8` as one JSON string (quoted, ASCII only, invalid UTF-8 as \ufffd): how messages quote a
// text that a server sent.
std::string json_quoted(std::string_view utf8);

}  // namespace varnock
