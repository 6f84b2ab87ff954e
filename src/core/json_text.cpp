#include "core/json_text.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace varnock {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`, advancing it. Invalid sequences yield U+FFFD and advance by the
// maximal invalid subpart (at least one byte), matching Python's "replace" error handler.
char32_t decode_one(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  size_t j = i + 1;
  for (int k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return kReplacement;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) {
      i = j;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_hex4(std::string& out, unsigned v, const char* prefix) {
  char buf[12];
  std::snprintf(buf, sizeof buf, "%s%04x", prefix, v & 0xFFFF);
  out += buf;
}

template <typename Json>
void append_number(std::string& out, const Json& v) {
  out += v.dump();
}

template <typename Json>
void write_value(std::string& out, const Json& v, int indent, int depth) {
  const bool pretty = indent >= 0;
  auto newline_at = [&](int d) {
    out += "\r\n";
    out.append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline_at(depth + 1);
        append_json_string(out, it.key());
        out += ": ";
        write_value(out, it.value(), indent, depth + 1);
      }
      if (pretty) newline_at(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline_at(depth + 1);
        write_value(out, e, indent, depth + 1);
      }
      if (pretty) newline_at(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      append_json_string(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    default:
      append_number(out, v);
      return;
  }
}

bool is_py_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || (cp >= 0xE000 && cp <= 0xF8FF)) return false;
  if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202F)) {
    return false;
  }
  if ((cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

template <typename Json>
void append_py_repr(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "None";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "True" : "False";
      return;
    case nlohmann::json::value_t::string:
      out += py_repr_text(v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        append_py_repr(out, e);
      }
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += py_repr_text(it.key());
        out += ": ";
        append_py_repr(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      out += v.dump();
      return;
  }
}

template <typename Json>
bool truthy(const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::boolean:
      return v.template get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.template get<int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned:
      return v.template get<uint64_t>() != 0;
    case nlohmann::json::value_t::number_float:
      return v.template get<double>() != 0.0;
    case nlohmann::json::value_t::string:
      return !v.template get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return !v.empty();
    default:
      return true;
  }
}

template <typename Json>
bool nests_deeper_than(const Json& root, size_t limit) {
  std::vector<std::pair<const Json*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    const auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *v) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

}  // namespace

bool json_truthy(const nlohmann::json& value) { return truthy(value); }
bool json_truthy(const nlohmann::ordered_json& value) { return truthy(value); }
bool json_nests_deeper_than(const nlohmann::json& root, size_t limit) {
  return nests_deeper_than(root, limit);
}
bool json_nests_deeper_than(const nlohmann::ordered_json& root, size_t limit) {
  return nests_deeper_than(root, limit);
}

void append_json_string(std::string& out, std::string_view utf8) {
  out += '"';
  size_t i = 0;
  while (i < utf8.size()) {
    const char32_t cp = decode_one(utf8, i);
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_hex4(out, static_cast<unsigned>(cp), "\\u");
    } else {
      const char32_t v = cp - 0x10000;
      append_hex4(out, static_cast<unsigned>(0xD800 + (v >> 10)), "\\u");
      append_hex4(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)), "\\u");
    }
  }
  out += '"';
}

std::string json_one_line(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}
std::string json_one_line(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, -1, 0);
  return out;
}
std::string json_pretty_crlf(const nlohmann::ordered_json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}
std::string json_pretty_crlf(const nlohmann::json& value) {
  std::string out;
  write_value(out, value, 2, 0);
  return out;
}

std::string py_repr_text(std::string_view utf8) {
  const std::u32string cps = utf8_to_code_points(utf8);
  const bool has_single = cps.find(U'\'') != std::u32string::npos;
  const bool has_double = cps.find(U'"') != std::u32string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t cp : cps) {
    if (cp == static_cast<char32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (is_py_printable(cp)) {
      append_utf8(out, cp);
    } else {
      char buf[16];
      if (cp < 0x100) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      } else if (cp < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      }
      out += buf;
    }
  }
  out += quote;
  return out;
}

std::string py_repr(const nlohmann::json& value) {
  std::string out;
  append_py_repr(out, value);
  return out;
}
std::string py_repr(const nlohmann::ordered_json& value) {
  std::string out;
  append_py_repr(out, value);
  return out;
}

std::u32string utf8_to_code_points(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) out += decode_one(utf8, i);
  return out;
}

std::string code_points_to_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::string utf8_replace_invalid(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return code_points_to_utf8(utf8_to_code_points(bytes));
}

std::string utf8_prefix(std::string_view utf8, size_t n) {
  size_t i = 0, count = 0;
  while (i < utf8.size() && count < n) {
    decode_one(utf8, i);
    ++count;
  }
  return utf8_replace_invalid(utf8.substr(0, i));
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const size_t before = i;
    const char32_t cp = decode_one(bytes, i);
    // A literal U+FFFD in the input is three bytes long; a replacement for bad input is not.
    if (cp == kReplacement && i - before != 3) return false;
    if (cp == kReplacement && !(static_cast<unsigned char>(bytes[before]) == 0xEF &&
                                static_cast<unsigned char>(bytes[before + 1]) == 0xBF &&
                                static_cast<unsigned char>(bytes[before + 2]) == 0xBD)) {
      return false;
    }
  }
  return true;
}

}  // namespace varnock
