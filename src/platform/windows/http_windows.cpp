// HttpClient on WinHTTP: one session per client object (WinHTTP keeps its connections alive and
// reuses them), TLS through Schannel with the certificates of the Windows store. Connecting,
// sending and each wait for data are bounded by the time-out; the time-outs are set on every
// request handle, since Wine ignores those of the session. Failure texts follow the libcurl build
// so that log lines read the same on every platform. Requests go through the proxy the user's
// Windows settings name (automatic detection, a configuration script, or a named proxy with its
// exceptions), and otherwise through WinHTTP's machine-wide proxy, if any.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>

#include "platform/http.h"
#include "platform/http_text.h"
#include "platform/url.h"
#include "platform/windows/wide.h"

namespace varnock {

namespace {

using platform::narrow;
using platform::widen;
using namespace http_text;

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

// The system's own words for a WinHTTP or socket error.
std::string system_text(DWORD error) {
  wchar_t* text = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
    flags |= FORMAT_MESSAGE_FROM_HMODULE;
  } else {
    flags |= FORMAT_MESSAGE_FROM_SYSTEM;
  }
  const DWORD n =
      FormatMessageW(flags, module, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = n ? trim_line(narrow(std::wstring(text, n))) : std::string();
  if (text != nullptr) LocalFree(text);
  if (out.empty()) out = "error " + std::to_string(error);
  return out;
}

// What a request meets on a connection the server has closed: reset, aborted or closed
// without a reply.
bool is_dropped_connection(DWORD error) {
  return error == ERROR_WINHTTP_CONNECTION_ERROR ||
         error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE || error == WSAECONNRESET ||
         error == WSAECONNABORTED;
}

bool is_timeout(DWORD error) { return error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT; }

// libcurl's headline for the same failure, so messages match the Linux build.
std::string headline(DWORD error, bool receiving) {
  switch (error) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "Couldn't connect to server";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "Couldn't resolve host name";
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "SSL connect error";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return receiving ? "Server returned nothing (no headers, no data)" : "Send failure";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "Number of redirects hit maximum amount";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
    case ERROR_WINHTTP_INVALID_URL:
      return "URL using bad/illegal format or missing URL";
    default:
      return receiving ? "Failure when receiving data from the peer"
                       : "Failure when sending data to the peer";
  }
}

HttpFailure failure_of(DWORD error, bool receiving, double timeout) {
  HttpFailure f;
  f.kind = receiving ? HttpFailureKind::Receive : HttpFailureKind::ConnectOrSend;
  if (is_timeout(error)) {
    f.description = std::string("Timeout was reached: nothing ") +
                    (receiving ? "received" : "sent") + " for " + seconds_text(timeout) + " s";
    return f;
  }
  f.description = headline(error, receiving) + " (" + system_text(error) + ")";
  return f;
}

std::wstring query_text(HINTERNET request, DWORD info) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring out(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, info, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  out.resize(size / sizeof(wchar_t));
  return out;
}

// Status line first, then one header per line.
HttpHeaders parse_headers(const std::string& raw) {
  HttpHeaders headers;
  size_t start = raw.find("\r\n");
  while (start != std::string::npos && start + 2 < raw.size()) {
    const size_t end = raw.find("\r\n", start + 2);
    const std::string line =
        raw.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      headers.emplace_back(trim_line(line.substr(0, colon)), trim_line(line.substr(colon + 1)));
    }
    start = end;
  }
  return headers;
}

// The proxy settings of the signed-in user (Internet Options, or Settings > Network > Proxy).
struct UserProxy {
  bool auto_detect = false;
  std::wstring auto_config_url;
  std::wstring proxy;
  std::wstring bypass;
};

UserProxy read_user_proxy() {
  UserProxy p;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return p;
  auto take = [](LPWSTR text) {
    std::wstring out = text != nullptr ? text : L"";
    if (text != nullptr) GlobalFree(text);
    return out;
  };
  p.auto_detect = ie.fAutoDetect != FALSE;
  p.auto_config_url = take(ie.lpszAutoConfigUrl);
  p.proxy = take(ie.lpszProxy);
  p.bypass = take(ie.lpszProxyBypass);
  return p;
}

// Automatic proxy detection can take seconds where the network offers none (and Windows has it on
// by default): once it has found nothing, no later request of the process asks again.
std::atomic<bool>& automatic_proxy_failed() {
  static std::atomic<bool> failed{false};
  return failed;
}

// Whether `text` matches `pattern`, where "*" stands for any run of characters; no case.
bool wildcard_match(std::wstring_view text, std::wstring_view pattern) {
  size_t t = 0, p = 0, star = std::wstring_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && towlower(pattern[p]) == towlower(text[t])) {
      ++p;
      ++t;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

// The exceptions of Internet Options: entries separated by ";" or spaces, "*" wildcards, and
// "<local>" for names without a dot.
bool bypassed(const std::wstring& host, const std::wstring& list) {
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(L"; \t", at);
    if (end == std::wstring::npos) end = list.size();
    const std::wstring_view entry(list.data() + at, end - at);
    if (entry == L"<local>" ? host.find(L'.') == std::wstring::npos
                            : !entry.empty() && wildcard_match(host, entry)) {
      return true;
    }
    at = end + 1;
  }
  return false;
}

// "host:port", or from a per-scheme list ("http=a:80;https=b:443") the entry for `scheme`.
std::wstring proxy_for_scheme(const std::wstring& proxy, const std::wstring& scheme) {
  if (proxy.find(L'=') == std::wstring::npos) return proxy;
  size_t at = 0;
  while (at < proxy.size()) {
    size_t end = proxy.find_first_of(L"; ", at);
    if (end == std::wstring::npos) end = proxy.size();
    const std::wstring entry = proxy.substr(at, end - at);
    if (entry.rfind(scheme + L"=", 0) == 0) return entry.substr(scheme.size() + 1);
    at = end + 1;
  }
  return {};
}

}  // namespace

std::string proxy_settings_text(const std::string& url) {
  const UserProxy p = read_user_proxy();
  const std::string host = url_host(url);
  const bool secure = url.rfind("https://", 0) == 0;
  std::string text;
  if (!p.proxy.empty() && !bypassed(widen(host), p.bypass)) {
    const std::wstring chosen = proxy_for_scheme(p.proxy, secure ? L"https" : L"http");
    if (!chosen.empty()) text = narrow(chosen) + " (the user's proxy settings)";
  }
  if (text.empty() && !p.auto_config_url.empty()) {
    text = "chosen by the setup script " + narrow(p.auto_config_url);
  } else if (text.empty() && p.auto_detect) {
    text = "automatic detection";
  }
  if (!text.empty()) return text;
  WINHTTP_PROXY_INFO machine{};
  if (WinHttpGetDefaultProxyConfiguration(&machine)) {
    if (machine.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && machine.lpszProxy != nullptr) {
      text = narrow(machine.lpszProxy) + " (the machine's WinHTTP proxy)";
    }
    if (machine.lpszProxy != nullptr) GlobalFree(machine.lpszProxy);
    if (machine.lpszProxyBypass != nullptr) GlobalFree(machine.lpszProxyBypass);
  }
  return text.empty() ? "none (direct)" : text;
}

struct HttpClient::Impl {
  HINTERNET session = nullptr;
  UserProxy user_proxy;
  // The servers ("host:port") whose last answer left a connection open in the session's pool:
  // the next request to one of them may go out on it.
  std::set<std::wstring> kept_alive;

  // Sets the proxy that automatic detection or the user's setup script chooses for `url` on
  // `request` and returns it ("host:port", empty for none); without one the session's proxy
  // applies and nullopt comes back.
  std::optional<std::wstring> use_automatic_proxy(HINTERNET request, const std::wstring& url) {
    const UserProxy& p = user_proxy;
    if ((p.auto_detect || !p.auto_config_url.empty()) && !automatic_proxy_failed()) {
      WINHTTP_AUTOPROXY_OPTIONS options{};
      if (!p.auto_config_url.empty()) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = p.auto_config_url.c_str();
      }
      if (p.auto_detect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
      }
      options.fAutoLogonIfChallenged = TRUE;
      WINHTTP_PROXY_INFO info{};
      if (WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
        WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &info, sizeof info);
        std::wstring chosen;
        if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
          chosen = info.lpszProxy;
        }
        if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
        return chosen;
      }
      automatic_proxy_failed() = true;
    }
    return std::nullopt;
  }

  // The user's named proxy for a request to `host` on `secure` or not, unless its exceptions
  // name the host; what a failure reports as the proxy it went through.
  std::wstring named_proxy_for(const std::wstring& host, bool secure) const {
    const UserProxy& p = user_proxy;
    if (p.proxy.empty() || bypassed(host, p.bypass)) return {};
    return proxy_for_scheme(p.proxy, secure ? L"https" : L"http");
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // The user's named proxy with its exceptions is the session's; without one, the machine-wide
  // WinHTTP proxy. What automatic detection or a setup script chooses is set per request.
  impl_->user_proxy = read_user_proxy();
  const UserProxy& p = impl_->user_proxy;
  if (!p.proxy.empty()) {
    impl_->session = WinHttpOpen(L"varnock", WINHTTP_ACCESS_TYPE_NAMED_PROXY, p.proxy.c_str(),
                                 p.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : p.bypass.c_str(), 0);
  } else {
    impl_->session = WinHttpOpen(L"varnock", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
}

HttpClient::~HttpClient() {
  if (impl_->session != nullptr) WinHttpCloseHandle(impl_->session);
}

HttpResult HttpClient::send(const HttpRequest& request) {
  if (impl_->session == nullptr) {
    return HttpResult(HttpFailure{HttpFailureKind::ConnectOrSend, "WinHTTP initialisation failed"});
  }
  if (auto refused = unsupported_scheme(request.url)) return HttpResult(std::move(*refused));
  const double timeout = request.timeout_seconds;
  const auto begun = std::chrono::steady_clock::now();
  const double deadline = request.deadline_seconds;
  // WinHTTP's timers can fire a little before the time they were given: a wait that the whole
  // exchange's bound cut short ends on that bound, not on the idle timeout.
  const bool deadline_binds = deadline > 0 && (timeout <= 0 || deadline < timeout);
  auto deadline_failure = [&](bool receiving) {
    HttpFailure f;
    f.kind = receiving ? HttpFailureKind::Receive : HttpFailureKind::ConnectOrSend;
    f.description =
        "Timeout was reached: the exchange did not end within " + seconds_text(deadline) + " s";
    return f;
  };
  const std::wstring url = widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      parts.dwHostNameLength == 0) {
    return HttpResult(
        HttpFailure{HttpFailureKind::ConnectOrSend, "URL using bad/illegal format or missing URL"});
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  Handle connection(WinHttpConnect(impl_->session, host.c_str(), parts.nPort, 0));
  if (connection.h == nullptr) {
    return HttpResult(failure_of(GetLastError(), false, timeout));
  }
  const std::wstring server = host + L":" + std::to_wstring(parts.nPort);
  Handle req;
  std::wstring proxy;  // the one the request goes through, for a failure to name
  // A kept-alive connection that the server closed while idle fails before any answer came: the
  // request goes once more, on a new connection.
  for (bool fresh = false;; fresh = true) {
    const bool may_reuse = !fresh && impl_->kept_alive.erase(server) > 0;
    if (req.h != nullptr) WinHttpCloseHandle(req.h);
    req.h = WinHttpOpenRequest(connection.h, widen(request.method).c_str(), path.c_str(), nullptr,
                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                               secure ? WINHTTP_FLAG_SECURE : 0);
    if (req.h == nullptr) return HttpResult(failure_of(GetLastError(), false, timeout));
    // The address without the user name and password: a setup script has no business with them.
    const auto automatic =
        impl_->use_automatic_proxy(req.h, (secure ? L"https://" : L"http://") + server + path);
    proxy = automatic ? *automatic : impl_->named_proxy_for(host, secure);

    // Zero means no bound; beyond about eleven days no real setting comes near.
    const int ms =
        timeout > 0 ? static_cast<int>(std::max(1L, std::lround(std::min(timeout, 1e6) * 1000.0)))
                    : 0;
    WinHttpSetTimeouts(req.h, ms, ms, ms, ms);
    DWORD value = static_cast<DWORD>(ms);
    WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_TIMEOUT, &value, sizeof value);
    if (request.deadline_seconds > 0) {
      // This one bounds the wait for all response headers, not each read: the whole exchange's
      // bound applies to it as well.
      const double whole =
          timeout > 0 ? std::min(timeout, request.deadline_seconds) : request.deadline_seconds;
      value = static_cast<DWORD>(std::max(1L, std::lround(std::min(whole, 1e6) * 1000.0)));
    }
    WinHttpSetOption(req.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &value, sizeof value);
    DWORD off = (request.follow_redirects ? 0 : WINHTTP_DISABLE_REDIRECTS) |
                (fresh ? WINHTTP_DISABLE_KEEP_ALIVE : 0);
    if (off != 0) WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    if (request.follow_redirects) {
      DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
      WinHttpSetOption(req.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    }

    std::wstring header_block;
    for (const auto& [name, v] : request.headers) header_block += widen(name + ": " + v + "\r\n");
    const DWORD body_size = static_cast<DWORD>(request.body.size());
    bool receiving = false;
    if (WinHttpSendRequest(
            req.h, header_block.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_block.c_str(),
            static_cast<DWORD>(header_block.size()),
            body_size ? const_cast<char*>(request.body.data()) : nullptr, body_size, body_size,
            0)) {
      receiving = true;
      if (WinHttpReceiveResponse(req.h, nullptr)) break;
    }
    const DWORD error = GetLastError();
    if (!may_reuse || !is_dropped_connection(error)) {
      HttpFailure failure = receiving && deadline_binds && is_timeout(error)
                                ? deadline_failure(true)
                                : failure_of(error, receiving, timeout);
      failure.proxy = narrow(proxy);
      return HttpResult(std::move(failure));
    }
  }

  HttpResponse response;
  DWORD status = 0, size = sizeof status;
  WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
  response.status = static_cast<int>(status);
  response.reason = trim_line(narrow(query_text(req.h, WINHTTP_QUERY_STATUS_TEXT)));
  response.headers = parse_headers(narrow(query_text(req.h, WINHTTP_QUERY_RAW_HEADERS_CRLF)));

  auto cut_short = [&](HttpFailure f) {
    f.status = response.status;
    f.reason = response.reason;
    return HttpResult(std::move(f));
  };
  // WinHTTP has no bound on the whole exchange: it is checked between reads, and each wait for
  // data is cut to what remains of it.
  auto seconds_left = [&] {
    return deadline -
           std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  };
  auto past_deadline = [&] { return cut_short(deadline_failure(true)); };
  size_t received = 0;  // body bytes, kept in the response or handed to the sink
  std::string piece;
  for (;;) {
    bool wait_cut_to_deadline = false;
    if (deadline > 0) {
      const double left = seconds_left();
      if (left <= 0) return past_deadline();
      wait_cut_to_deadline = timeout <= 0 || left < timeout;
      const double wait = wait_cut_to_deadline ? left : timeout;
      const int wait_ms = static_cast<int>(std::max(1L, std::lround(std::min(wait, 1e6) * 1000.0)));
      WinHttpSetTimeouts(req.h, wait_ms, wait_ms, wait_ms, wait_ms);
    }
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(req.h, &available)) {
      const DWORD error = GetLastError();
      if (deadline > 0 && (seconds_left() <= 0 || (wait_cut_to_deadline && is_timeout(error)))) {
        return past_deadline();
      }
      return cut_short(failure_of(error, true, timeout));
    }
    if (available == 0) break;
    if (request.max_body_bytes > 0 && received + available > request.max_body_bytes) {
      HttpFailure f;
      f.kind = HttpFailureKind::Receive;
      f.description =
          "the reply is longer than " + std::to_string(request.max_body_bytes) + " bytes";
      return cut_short(std::move(f));
    }
    std::string& into = request.body_sink ? piece : response.body;
    const size_t old = request.body_sink ? 0 : into.size();
    into.resize(old + available);
    DWORD read = 0;
    if (!WinHttpReadData(req.h, into.data() + old, available, &read)) {
      const DWORD error = GetLastError();
      if (wait_cut_to_deadline && is_timeout(error)) return past_deadline();
      return cut_short(failure_of(error, true, timeout));
    }
    into.resize(old + read);
    received += read;
    if (request.body_sink && read > 0 && !request.body_sink(piece)) {
      HttpFailure f;
      f.kind = HttpFailureKind::Receive;
      f.description = "the reply could not be stored";
      return cut_short(std::move(f));
    }
    if (read == 0) break;
  }
  // WinHTTP ends quietly when the peer closes before the announced length.
  if (const auto length = response.header("Content-Length");
      length && request.method != "HEAD" && status != 204 && status != 304) {
    char* end = nullptr;
    const unsigned long long expected = std::strtoull(length->c_str(), &end, 10);
    if (end != length->c_str() && received < expected) {
      HttpFailure f;
      f.kind = HttpFailureKind::Receive;
      f.body_cut_short = true;
      f.description = "Transferred a partial file: " + std::to_string(expected - received) +
                      " bytes remaining to read";
      return cut_short(std::move(f));
    }
  }
  const auto connection_header = response.header("Connection");
  if (!connection_header || !iequals(trim_line(*connection_header), "close")) {
    impl_->kept_alive.insert(server);
  }
  return HttpResult(std::move(response));
}

}  // namespace varnock
