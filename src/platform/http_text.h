#pragma once
// Small text rules that every HttpClient implementation shares: header names compared without
// case, the schemes a client accepts, status-line trimming and time-outs as text.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <string>

#include "platform/http.h"

namespace varnock::http_text {

inline bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

inline bool has_http_scheme(const std::string& url) {
  auto starts = [&](const std::string& prefix) {
    return url.size() >= prefix.size() && iequals(url.substr(0, prefix.size()), prefix);
  };
  return starts("http://") || starts("https://");
}

inline std::string trim_line(std::string s) {
  auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.back())) s.pop_back();
  size_t start = 0;
  while (start < s.size() && blank(s[start])) ++start;
  return s.substr(start);
}

// The failure every client gives for an address it does not send to: one that does not begin
// with http:// or https:// (a client would otherwise guess a scheme); nullopt for the others.
std::optional<HttpFailure> unsupported_scheme(const std::string& url);

inline std::string seconds_text(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

}  // namespace varnock::http_text
