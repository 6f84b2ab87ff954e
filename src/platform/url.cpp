#include "platform/url.h"

#include <cctype>
#include <optional>
#include <utility>

namespace varnock {

namespace {

struct PasswordSpan {
  size_t start = 0;
  size_t length = 0;
};

// Where the password of the authority's user part lies, if there is one.
bool find_password(std::string_view url, PasswordSpan* span) {
  const auto sep = url.find("://");
  size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  // An address without a scheme may still begin with the "//" of its authority.
  if (sep == std::string_view::npos && url.starts_with("//")) start = 2;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return false;
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return false;
  span->start = start + colon + 1;
  span->length = at - colon - 1;
  return true;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::optional<std::pair<size_t, size_t>> url_password_span(std::string_view url) {
  PasswordSpan span;
  if (!find_password(url, &span)) return std::nullopt;
  return std::make_pair(span.start, span.length);
}

std::string redact_url(std::string_view url) {
  std::string out(url);
  PasswordSpan span;
  if (find_password(url, &span)) out.replace(span.start, span.length, "***");
  return out;
}

std::string redact_url_in_text(std::string_view text, std::string_view url) {
  std::string out(text);
  PasswordSpan span;
  if (!find_password(url, &span) || span.length == 0) return out;
  replace_all(out, url, redact_url(url));
  replace_all(out, url.substr(span.start, span.length), "***");
  return out;
}

std::string url_with_path(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string url(base);
  url += path;
  return url;
}

bool has_scheme_part(std::string_view url) {
  const auto colon = url.find(':');
  return colon != std::string_view::npos && colon < url.find('/');
}

namespace {

// The host and port part of "scheme://user@host:port/...", without the user; nullopt without
// "://".
std::optional<std::string_view> host_and_port(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

}  // namespace

bool has_host(std::string_view url) {
  const auto authority = host_and_port(url);
  if (!authority) return false;
  if (!authority->empty() && authority->front() == '[') {
    const auto close = authority->find(']');
    return close != std::string_view::npos && close > 1;
  }
  return !authority->empty() && authority->front() != ':';
}

std::string url_host(std::string_view url) {
  if (!has_host(url)) return {};
  const std::string_view authority = *host_and_port(url);
  const std::string_view host = authority.front() == '['
                                    ? authority.substr(1, authority.find(']') - 1)
                                    : authority.substr(0, authority.find(':'));
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "scheme://host:port/path" in one spelling; nullopt without "://".
std::optional<std::string> comparable_address(std::string_view url) {
  const auto sep = url.find("://");
  const auto authority = host_and_port(url);
  if (sep == std::string_view::npos || !authority) return std::nullopt;
  const std::string scheme = lower(url.substr(0, sep));
  std::string host_port = lower(*authority);
  for (const auto& [name, port] : {std::pair{"http", ":80"}, std::pair{"https", ":443"}}) {
    if (scheme == name && host_port.ends_with(port)) {
      host_port.resize(host_port.size() - std::string_view(port).size());
    }
  }
  const auto rest_at = url.find_first_of("/?#", sep + 3);
  std::string_view rest = rest_at == std::string_view::npos ? "" : url.substr(rest_at);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return scheme + "://" + host_port + std::string(rest);
}

}  // namespace

bool same_server_address(std::string_view a, std::string_view b) {
  const auto left = comparable_address(a);
  return left && left == comparable_address(b);
}

}  // namespace varnock
