#pragma once
// Small URL helpers for the texts the program prints and logs: a URL may carry "user:password@",
// and the password must never reach a console line or a log line. Pure functions, any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace varnock {

// `url` with the password of its "user:password@" part replaced by "***"; unchanged when it has
// none. Works on URLs without a scheme too (the authority then starts at the beginning).
std::string redact_url(std::string_view url);

// Where the password of `url`'s "user:password@" part lies (offset and length), with or without
// a scheme; none when it has no such part.
std::optional<std::pair<size_t, size_t>> url_password_span(std::string_view url);

// `text` with every occurrence of `url`, and of its password, replaced by the redacted form; for
// error texts of libraries that may quote the URL.
std::string redact_url_in_text(std::string_view text, std::string_view url);

// `base` without its trailing slashes, followed by `path` (which brings its own leading slash):
// how every configured server address is joined with an endpoint.
std::string url_with_path(std::string_view base, std::string_view path);

// True when `url` has a scheme part: a colon before its first slash.
bool has_scheme_part(std::string_view url);

// True when the authority after "scheme://" names a host: not empty once a "user@" part and a
// ":port" are taken off. False for "http:///x", "http://:80/" and a URL without "://".
bool has_host(std::string_view url);

// True when `a` and `b` name the same address once written alike: the scheme and host without
// regard to case, the scheme's default port (80, 443) written or not, any "user:password@" part
// and trailing slashes left out. The path and what follows it must match exactly. False when
// either has no "scheme://".
bool same_server_address(std::string_view a, std::string_view b);

// The host of `url` in lower case, without "user@", ":port" or IPv6 brackets; empty when it has
// none.
std::string url_host(std::string_view url);

}  // namespace varnock
