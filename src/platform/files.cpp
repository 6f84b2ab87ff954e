/*
 * replace_file_atomically is the one-piece case of replace_file_atomically_from, whose producer
 * hands all of `bytes` to the sink in one call.
 */
#include "platform/files.h"

namespace varnock::platform {

std::optional<FileFailure> replace_file_atomically(
    const std::string& path, std::string_view bytes,
    const std::function<std::error_code(const std::string& target)>& before_rename) {
  return replace_file_atomically_from(
      path, [bytes](const ByteSink& sink) { sink(bytes); }, before_rename);
}

}  // namespace varnock::platform
