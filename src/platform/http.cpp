/*
 * Finds a response header by case-insensitive name, and turns an address lacking an http or https
 * scheme into a connect-or-send failure.
 */
#include "platform/http.h"

#include "platform/http_text.h"

namespace varnock {

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // Returns the first match, so duplicate headers yield their earliest value.
    if (http_text::iequals(key, name)) return value;
  }
  return std::nullopt;
}

namespace http_text {

std::optional<HttpFailure> unsupported_scheme(const std::string& url) {
  if (has_http_scheme(url)) return std::nullopt;
  return HttpFailure{HttpFailureKind::ConnectOrSend,
                     "Unsupported protocol: the address does not begin with http:// or https://"};
}

}  // namespace http_text
}  // namespace varnock
