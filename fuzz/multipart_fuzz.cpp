// The reference server's multipart parser. The first line of the input is the Content-Type
// value, the rest the body.
#include <cstdint>
#include <string_view>

#include "devserver/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string_view type = input.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? "" : input.substr(eol + 1);
  if (const auto boundary = varnock::devserver::multipart_boundary(type)) {
    varnock::devserver::parse_multipart(body, *boundary);
  }
  varnock::devserver::parse_multipart(body, "b");
  return 0;
}
