#pragma once
// multipart/form-data bodies as the import endpoint receives them: the boundary from the
// Content-Type value, and the parts (field name, file name, type, bytes). Strict about the
// framing (every delimiter line, the closing delimiter) so that a malformed upload shows up as an
// error rather than as a file with stray bytes. Pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock::devserver {

// One part of a received body, as the client sent it.
struct ReceivedPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type = "text/plain";
  std::string data;
};

struct MultipartResult {
  std::vector<ReceivedPart> parts;
  std::string error;  // empty when the body parsed
  bool ok() const { return error.empty(); }
};

// The boundary parameter of a "multipart/form-data" Content-Type value (quoted or not), or
// nullopt when the value is another type or has no usable boundary.
std::optional<std::string> multipart_boundary(std::string_view content_type);

MultipartResult parse_multipart(std::string_view body, std::string_view boundary);

}  // namespace varnock::devserver
