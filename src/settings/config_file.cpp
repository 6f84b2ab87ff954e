/*
 * Loads a config file into Settings, turning every way the file can be unusable into a
 * std::runtime_error whose message shows the path as the user typed it. The checks run in a fixed
 * order: folder, open failure, byte-order mark, JSON parse, top-level object, nesting depth.
 */
#include "settings/config_file.h"

#include <filesystem>
#include <stdexcept>

#include "core/json_text.h"
#include "core/message_quotes.h"
#include "core/paths.h"
#include "core/text.h"

namespace varnock {

Settings read_config_file(const std::string& path) {
  std::error_code ec;
  // Passing the error code makes a missing or unreadable path yield false instead of throwing, so
  // read_whole_file reports that failure.
  if (std::filesystem::is_directory(utf8_path(path), ec)) {
    throw std::runtime_error("cannot read " + quoted_as_typed(path) + ": it is a folder");
  }
  const WholeFile file = read_whole_file(path);
  if (file.error) {
    throw std::runtime_error("cannot open " + quoted_as_typed(path) + ": " + file.error.message());
  }
  if (file.byte_order_mark) {
    throw std::runtime_error("unexpected UTF-8 byte-order mark at the start of " +
                             quoted_as_typed(path));
  }
  Settings parsed;
  try {
    parsed = Settings::parse(file.bytes);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("invalid JSON in " + quoted_as_typed(path) + ": " +
                             json_error_text(e.what()));
  }
  if (!parsed.is_object()) {
    throw std::runtime_error("the top level of " + quoted_as_typed(path) + " is not a JSON object");
  }
  if (json_nests_deeper_than(parsed, kMaxConfigDepth)) {
    throw std::runtime_error("the JSON in " + quoted_as_typed(path) + " nests deeper than " +
                             std::to_string(kMaxConfigDepth) + " levels");
  }
  return parsed;
}

}  // namespace varnock
