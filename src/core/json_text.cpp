/*
 * Writes JSON text by hand so its layout is exact: write_value recurses with indent -1 for one
 * line or 2 for CR LF pretty text, and every string goes through append_json_string to stay ASCII.
 * py_repr renders values and texts in Python's literal form, with its own printable test. truthy
 * and nests_deeper_than answer Python's truth value and an iterative depth limit. The unique-key
 * parsers watch the parser's events and throw on the first key repeated within one object.
 */
#include "core/json_text.h"

#include <cstdio>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace varnock {
namespace {

// Only 16 bits are written; callers split code points above U+FFFF into surrogates first.
void append_escape(std::string& out, unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFF);
  out += buf;
}

template <typename Json>
void append_number(std::string& out, const Json& v) {
  out += v.dump();
}

template <typename Json>
void write_value(std::string& out, const Json& v, int indent, int depth) {
  const bool pretty = indent >= 0;
  // Pretty text breaks lines with CR LF, then indents by depth times indent spaces.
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
        // One line separates with ", "; pretty text uses "," and a line break. Example:
        // {"a":1,"b":[2]} becomes {"a": 1, "b": [2]} on one line.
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
    // Binary has no JSON form and is written as null.
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    default:
      // Integers, unsigned and floats are written by the library's own dump.
      append_number(out, v);
      return;
  }
}

// Treats as unprintable the C0 and C1 controls, soft hyphen, surrogates, the private-use areas,
// several space, separator and format characters, and everything from U+F0000 up.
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
    // Binary is shown as None, like null.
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
      // Binary, the only type left, counts as true.
      return true;
  }
}

template <typename Json>
bool nests_deeper_than(const Json& root, size_t limit) {
  // An explicit stack avoids recursion, so a deeply nested document cannot exhaust the call stack;
  // the root starts at depth 1.
  std::vector<std::pair<const Json*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    const auto [v, depth] = stack.back();
    stack.pop_back();
    // Scalars are skipped before the depth test, so only containers count: with limit 1, {"a":1}
    // passes and {"a":[]} does not.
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

namespace {

template <typename Json>
Json parse_unique_keys(std::string_view text) {
  // The keys of each object being read, innermost last.
  std::vector<std::set<std::string>> open;
  std::string repeated;
  bool found = false;
  // Returning true keeps every value; only the first repeated key is remembered.
  const auto watch = [&](int /*depth*/, nlohmann::json::parse_event_t event, Json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) {
      open.emplace_back();
    } else if (event == Event::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (event == Event::key && !open.empty() && !found) {
      const auto& key = parsed.template get_ref<const std::string&>();
      // insert reports false when the key is already in the innermost open object, so equal keys
      // in different objects are allowed.
      if (!open.back().insert(key).second) {
        repeated = key;
        found = true;
      }
    }
    return true;
  };
  // Text that is not JSON throws from parse before the duplicate test is reached.
  Json parsed = Json::parse(text.begin(), text.end(), watch);
  if (found) {
    std::string shown;
    // The generalized form lets a key holding an encoded surrogate still be shown, as its own
    // escape.
    append_json_string(shown, repeated, Utf8Form::kGeneralized);
    throw std::runtime_error("the key " + shown + " appears twice in one object");
  }
  return parsed;
}

}  // namespace

nlohmann::json parse_json_unique_keys(std::string_view text) {
  return parse_unique_keys<nlohmann::json>(text);
}
nlohmann::ordered_json parse_ordered_json_unique_keys(std::string_view text) {
  return parse_unique_keys<nlohmann::ordered_json>(text);
}

void append_json_string(std::string& out, std::string_view utf8, Utf8Form form) {
  out += '"';
  size_t i = 0;
  while (i < utf8.size()) {
    // decode_utf8 advances i past the bytes it read.
    const char32_t cp = decode_utf8(utf8, i, form);
    switch (cp) {
      case '"':
        out += "\\\"";
        // Each short escape skips the general path below.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    // Printable ASCII is copied as is, the solidus included.
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_escape(out, static_cast<unsigned>(cp));
    } else {
      const char32_t v = cp - 0x10000;
      append_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      append_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
  }
  out += '"';
}

std::string json_one_line(const nlohmann::ordered_json& value) {
  std::string out;
  // An indent of -1 selects one-line text.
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
  // Single quotes unless the text has a single quote and no double: it's becomes "it's"; text with
  // both stays in single quotes with \' escaped.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t cp : cps) {
    // Only the chosen quote character and backslash are escaped; the other quote stays as is.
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

}  // namespace varnock
