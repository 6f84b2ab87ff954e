// Placeholder until the libcurl client lands.
#include "core/http.h"

namespace varnock {
struct HttpClient::Impl {};
HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;
HttpResult HttpClient::send(const HttpRequest&) {
  // Every request yields no response and a ConnectOrSend failure, so callers such as exchange()
  // report its description.
  return {std::nullopt, HttpFailure{HttpFailureKind::ConnectOrSend, "not implemented"}};
}
std::optional<std::string> HttpResponse::header(const std::string&) const { return std::nullopt; }
}  // namespace varnock
