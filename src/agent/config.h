#pragma once
// The configuration file "config.json": its 26 known keys with defaults, the loader, and the three
// readings that turn stored values into run values. Pure functions, any thread.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace varnock {

using Settings = nlohmann::ordered_json;

// Raised by the readings when a stored value cannot be converted.
struct ConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The 26 keys in table order with their defaults; `log_file` from the environment now.
Settings default_settings();

// Containers in "config.json" may nest this many levels deep, the top-level object counted.
// Copying and printing a value recurse once per level; deeper files are refused before either.
inline constexpr size_t MAX_CONFIG_DEPTH = 512;

// Defaults overlaid with the file's keys (known keys keep their place, unknown ones follow).
// Throws std::runtime_error with a readable description when the file is missing or unreadable,
// starts with a byte-order mark, is not valid JSON, its top level is not an object, or it nests
// deeper than MAX_CONFIG_DEPTH.
Settings load_config(const std::string& config_path);

// Whole number: integers as they are, fractions cut toward zero, true/false as 1/0, strings
// holding an optionally signed decimal integer (white space around allowed). Anything else,
// and any value outside the 64-bit range, throws ConversionError.
int64_t read_whole_number(const nlohmann::ordered_json& value, const std::string& key);
// Boolean: true/false; strings "true", "1", "yes" in any case (untrimmed); the integer 1.
bool read_boolean(const nlohmann::ordered_json& value);
// Text: a JSON string; anything else throws ConversionError.
std::string read_text(const nlohmann::ordered_json& value, const std::string& key);

}  // namespace varnock
