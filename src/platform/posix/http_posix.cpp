// HttpClient on one libcurl easy handle and one multi handle per object (the multi handle keeps
// the connections alive between requests). libcurl has no per-read time-out, so the transfer is
// driven in short polls and given up once no byte has moved for the time-out; connecting is
// bounded by CURLOPT_CONNECTTIMEOUT. curl_easy_perform would only look about once a second.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/http.h"
#include "platform/http_text.h"
#include "platform/platform.h"
#include "platform/url.h"

namespace varnock {

namespace {

using SteadyClock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("curl_global_init failed");
    }
  });
}

using namespace http_text;

// What one transfer collects through the callbacks.
struct Transfer {
  double timeout = 0;
  double deadline = 0;
  SteadyClock::time_point begun = SteadyClock::now();
  bool deadline_abort = false;
  size_t max_body = 0;
  bool too_long = false;
  CURL* curl = nullptr;
  std::string body;
  size_t body_size = 0;  // what arrived, whether kept in `body` or handed to the sink
  const std::function<bool(std::string_view)>* sink = nullptr;
  bool sink_refused = false;
  HttpHeaders headers;
  std::string reason;
  bool status_seen = false;
  // Idle tracking: starts once the connection is up (connecting has its own bound).
  bool started = false;
  SteadyClock::time_point last_activity{};
  curl_off_t last_dl = 0, last_ul = 0;
  bool idle_abort = false;
};

bool idle_too_long(const Transfer& t) {
  if (!t.started || t.timeout <= 0) return false;
  const auto idle = std::chrono::duration<double>(SteadyClock::now() - t.last_activity).count();
  return idle >= t.timeout;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->max_body > 0 && t->body_size + n > t->max_body) {
    t->too_long = true;
    return 0;  // ends the transfer with a write error
  }
  t->body_size += n;
  if (t->sink != nullptr && *t->sink) {
    if (!(*t->sink)(std::string_view(data, n))) {
      t->sink_refused = true;
      return 0;
    }
    return n;
  }
  t->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim 1xx or a followed redirect): start over.
    t->headers.clear();
    t->reason.clear();
    t->body.clear();
    t->body_size = 0;
    t->status_seen = true;
    const auto code_start = line.find(' ');
    if (code_start != std::string::npos) {
      const auto reason_start = line.find(' ', code_start + 1);
      if (reason_start != std::string::npos) t->reason = trim_line(line.substr(reason_start + 1));
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    t->headers.emplace_back(trim_line(line.substr(0, colon)), trim_line(line.substr(colon + 1)));
  }
  return n;
}

// Notes when bytes last moved; the transfer loop decides when the wait has been too long.
int on_progress(void* user, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/,
                curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = SteadyClock::now();
  if (!t->started) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0 && dlnow == 0 && ulnow == 0) return 0;
    t->started = true;
    t->last_activity = now;
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    return 0;
  }
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
  }
  return 0;
}

std::string environment_value(const char* name) { return platform::env_value(name).value_or(""); }

// Whether libcurl's no_proxy list (comma-separated; "*" for every host; a name matches itself and
// the names ending in "." and it, an address only itself) exempts `host`.
bool exempt_from_proxy(const std::string& host, const std::string& list) {
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    std::string entry = trim_line(list.substr(at, end - at));
    for (char& c : entry) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry == "*") return true;
    // An address matches only itself; a name also the names below it.
    const bool address = host.find_first_not_of("0123456789.") == std::string::npos ||
                         host.find(':') != std::string::npos;
    if (!entry.empty() && (host == entry || (!address && host.size() > entry.size() &&
                                             host.ends_with("." + entry)))) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

// The proxy libcurl takes for `url` from the environment, as it reads it: no_proxy first, then
// "http_proxy" (lower case only) or "https_proxy"/"HTTPS_PROXY", then "all_proxy"/"ALL_PROXY".
std::string proxy_from_environment(const std::string& url) {
  const std::string host = url_host(url);
  std::string exempt = environment_value("no_proxy");
  if (exempt.empty()) exempt = environment_value("NO_PROXY");
  if (host.empty() || exempt_from_proxy(host, exempt)) return {};
  std::string proxy;
  if (url.rfind("https://", 0) == 0) {
    proxy = environment_value("https_proxy");
    if (proxy.empty()) proxy = environment_value("HTTPS_PROXY");
  } else {
    proxy = environment_value("http_proxy");
  }
  if (proxy.empty()) proxy = environment_value("all_proxy");
  if (proxy.empty()) proxy = environment_value("ALL_PROXY");
  return proxy;
}

bool is_connect_or_send_code(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_PROXY:
    case CURLE_LOGIN_DENIED:
    case CURLE_FAILED_INIT:
      return true;
    default:
      return false;
  }
}

bool is_receive_code(CURLcode code) {
  switch (code) {
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_FILESIZE_EXCEEDED:
      return true;
    default:
      return false;
  }
}

// Runs one transfer to its end, waking at least every 50 ms so an idle time-out is noticed
// close to when it falls due.
CURLcode perform(CURLM* multi, CURL* curl, Transfer& t) {
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        code = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {
      code = CURLE_FAILED_INIT;
      break;
    }
    if (idle_too_long(t)) {
      t.idle_abort = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (t.deadline > 0 &&
        std::chrono::duration<double>(SteadyClock::now() - t.begun).count() >= t.deadline) {
      t.deadline_abort = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, 50, nullptr) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi, curl);
  return code;
}

HttpResult send_once(CURL* curl, CURLM* multi, const HttpRequest& request, bool fresh, bool& stale);

}  // namespace

std::string proxy_settings_text(const std::string& url) {
  const std::string proxy = proxy_from_environment(url);
  return proxy.empty() ? "none (direct)" : proxy + " (from the environment)";
}

struct HttpClient::Impl {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->curl = curl_easy_init();
  impl_->multi = curl_multi_init();
}

HttpClient::~HttpClient() {
  if (impl_->curl != nullptr) curl_easy_cleanup(impl_->curl);
  if (impl_->multi != nullptr) curl_multi_cleanup(impl_->multi);
}

HttpResult HttpClient::send(const HttpRequest& request) {
  CURL* curl = impl_->curl;
  if (curl == nullptr || impl_->multi == nullptr) {
    return HttpResult(HttpFailure{HttpFailureKind::ConnectOrSend, "curl initialisation failed"});
  }
  // curl would take an address without a scheme as http; such an address is refused instead,
  // the same for every caller, so a Test button never passes one that the agent then rejects.
  if (auto refused = unsupported_scheme(request.url)) return HttpResult(std::move(*refused));
  // curl would read the path of "http:///host/x" as the host and send the request there.
  if (!has_host(request.url)) {
    return HttpResult(HttpFailure{HttpFailureKind::ConnectOrSend, "URL has no host"});
  }
  // A kept-alive connection that the server closed while idle fails before any answer: that
  // request goes once more, on a new connection.
  bool stale = false;
  HttpResult result = send_once(curl, impl_->multi, request, false, stale);
  if (stale) result = send_once(curl, impl_->multi, request, true, stale);
  if (HttpFailure* failure = result.failure()) failure->proxy = proxy_from_environment(request.url);
  return result;
}

namespace {

HttpResult send_once(CURL* curl, CURLM* multi, const HttpRequest& request, bool fresh,
                     bool& stale) {
  stale = false;
  // Reset keeps the live connections; every option is set afresh below.
  curl_easy_reset(curl);

  Transfer t;
  t.curl = curl;
  t.timeout = request.timeout_seconds;
  t.deadline = request.deadline_seconds;
  t.max_body = request.max_body_bytes;
  t.sink = &request.body_sink;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  if (request.follow_redirects) curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  if (request.timeout_seconds > 0) {
    // Beyond about eleven days the millisecond count would overflow; no real setting comes near.
    const double seconds = std::min(request.timeout_seconds, 1e6);
    const long ms = std::max(1L, std::lround(seconds * 1000.0));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  if (fresh) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);

  const bool has_body = !request.body.empty() || request.method == "POST";
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (has_body) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  // Only the caller's headers: blank out what curl would add on its own.
  curl_slist* list = nullptr;
  bool has_expect = false, has_accept = false, has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_expect |= iequals(name, "Expect");
    has_accept |= iequals(name, "Accept");
    has_content_type |= iequals(name, "Content-Type");
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_content_type && has_body) list = curl_slist_append(list, "Content-Type:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

  const CURLcode code = perform(multi, curl, t);
  curl_slist_free_all(list);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);

  if (code == CURLE_OK) {
    HttpResponse response;
    response.status = static_cast<int>(status);
    response.reason = std::move(t.reason);
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    return HttpResult(std::move(response));
  }

  long new_connections = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections);
  stale = !fresh && new_connections == 0 && !t.status_seen && !t.too_long && !t.deadline_abort &&
          !t.idle_abort &&
          (code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR);

  HttpFailure failure;
  failure.status = t.status_seen ? static_cast<int>(status) : 0;
  if (t.status_seen) failure.reason = t.reason;
  failure.body_cut_short = code == CURLE_PARTIAL_FILE;
  curl_off_t pretransfer = 0, uploaded = 0;
  curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(curl, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  const bool connected = t.started || pretransfer > 0;
  const bool request_sent =
      connected && (!has_body || uploaded >= static_cast<curl_off_t>(request.body.size()));
  if (t.too_long) {
    failure.kind = HttpFailureKind::Receive;
    failure.description =
        "the reply is longer than " + std::to_string(request.max_body_bytes) + " bytes";
    return HttpResult(std::move(failure));
  }
  if (t.sink_refused) {
    failure.kind = HttpFailureKind::Receive;
    failure.description = "the reply could not be stored";
    return HttpResult(std::move(failure));
  }
  if (t.deadline_abort) {
    failure.kind = request_sent ? HttpFailureKind::Receive : HttpFailureKind::ConnectOrSend;
    failure.description = "Timeout was reached: the exchange did not end within " +
                          seconds_text(request.deadline_seconds) + " s";
    return HttpResult(std::move(failure));
  }
  if (t.idle_abort) {
    failure.kind = request_sent ? HttpFailureKind::Receive : HttpFailureKind::ConnectOrSend;
    failure.description = std::string("Timeout was reached: nothing ") +
                          (request_sent ? "received" : "sent") + " for " +
                          seconds_text(request.timeout_seconds) + " s";
    return HttpResult(std::move(failure));
  }
  if (code == CURLE_SEND_ERROR) {
    failure.kind = HttpFailureKind::ConnectOrSend;
  } else if (is_receive_code(code) || (code == CURLE_UNSUPPORTED_PROTOCOL && request_sent)) {
    // The second: a reply in a protocol curl refuses (e.g. no status line at all).
    failure.kind = HttpFailureKind::Receive;
  } else if (is_connect_or_send_code(code)) {
    failure.kind = HttpFailureKind::ConnectOrSend;
  } else {
    failure.kind = request_sent ? HttpFailureKind::Receive : HttpFailureKind::ConnectOrSend;
  }
  failure.description = curl_easy_strerror(code);
  const std::string detail = trim_line(errbuf);
  if (!detail.empty() && detail != failure.description) failure.description += ": " + detail;
  long os_error = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
  if (os_error != 0) {
    // curl's own text often leaves out the system's reason ("Connection refused").
    const std::string reason = std::system_category().message(static_cast<int>(os_error));
    if (failure.description.find(reason) == std::string::npos) {
      failure.description += " (" + reason + ")";
    }
  }
  return HttpResult(std::move(failure));
}

}  // namespace

}  // namespace varnock
