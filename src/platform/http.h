#pragma once
// HTTP client used by every request of the program (heartbeat, event upload, health probes,
// update check and download). Request in, result out: a response for any status, or a failure
// that says on which side it happened. One client object reuses its connections; use one object
// per thread (an object is not thread-safe). Only http and https URLs are accepted.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace varnock {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // only these are set by the caller; the client adds what HTTP requires
  std::string body;
  // Bounds connecting and each wait for data, not the whole exchange: a slow but steady
  // transfer is never cut. Zero or less: no bound of our own.
  double timeout_seconds = 60.0;
  // Bounds the whole exchange, however steadily bytes arrive. Zero or less: no such bound.
  double deadline_seconds = 0;
  // The most body bytes taken; a longer reply is a failure. Zero: no limit.
  size_t max_body_bytes = 0;
  bool follow_redirects = false;
  // When set, the body goes here piece by piece as it arrives instead of into the response
  // (whose body then stays empty), so a large reply is never held in memory. False from it ends
  // the exchange as a receive failure.
  std::function<bool(std::string_view piece)> body_sink;
};

struct HttpResponse {
  int status = 0;
  std::string reason;  // reason phrase of the status line, e.g. "Not Found"
  HttpHeaders headers;
  std::string body;
  // The first header of that name (case-insensitive), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

enum class HttpFailureKind {
  // Refused, name not resolved, connect time-out, TLS failure, unsupported scheme, URL without
  // host, failure while sending the request.
  ConnectOrSend,
  // After the request went out: idle time-out, reset, closed without reply, body cut short.
  Receive,
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::ConnectOrSend;
  std::string description;  // readable, e.g. "Couldn't connect to server: ... Connection refused"
  // The final status code when the status line had arrived before the failure (the body was
  // then cut short or stalled), else 0.
  int status = 0;
  // True when the reply's body ended before its announced length (peer closed early).
  bool body_cut_short = false;
  // The reason phrase of that status line when `status` is set, else empty.
  std::string reason = {};
  // The proxy the request went through ("host:port", as configured), empty when it went direct:
  // a proxy that is down fails every request, whatever the server.
  std::string proxy = {};
};

// What one exchange gave: a response (whatever its status) or a failure, never both, never
// neither.
class HttpResult {
 public:
  HttpResult(HttpResponse response) : outcome_(std::move(response)) {}
  HttpResult(HttpFailure failure) : outcome_(std::move(failure)) {}

  bool ok() const { return std::holds_alternative<HttpResponse>(outcome_); }
  // The response, or nullptr after a failure.
  const HttpResponse* response() const { return std::get_if<HttpResponse>(&outcome_); }
  HttpResponse* response() { return std::get_if<HttpResponse>(&outcome_); }
  // The failure, or nullptr when a response came.
  const HttpFailure* failure() const { return std::get_if<HttpFailure>(&outcome_); }
  HttpFailure* failure() { return std::get_if<HttpFailure>(&outcome_); }

 private:
  std::variant<HttpResponse, HttpFailure> outcome_;
};

// In words, the proxy a request to `url` would go through by the user's settings: the proxy
// ("host:port" or a URL, as configured, credentials included: mask before showing it) and where
// it comes from, or "none (direct)". Asks no server.
std::string proxy_settings_text(const std::string& url);

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResult send(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnock
