/*
 * Reads JSON as a stream of tokens pulled from a caller's byte source through a fixed buffer, and
 * writes RawValue trees back in the state file's layout. The reader keeps a stack of frames, one
 * per open object or array, each holding what may come next; next() dispatches on that
 * expectation, value(), key() and close() advance it, and after_value() makes the enclosing frame
 * expect a comma or marks the root finished. The first error is latched, so every later next()
 * returns Error. read_value and skip_value drive next() themselves and must be called right after
 * the value's first token. The writer sorts object keys and writes only the last of repeated
 * names.
 */
#include "forwarder/state_json.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <utility>

#include "core/json_text.h"
#include "core/utf8.h"

namespace varnock {
namespace {

// Each refill asks read_ for up to 65536 bytes.
constexpr size_t kBuffer = 1 << 16;

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Level 2 gives "\r\n" followed by four spaces.
void new_line(std::string& out, int level) {
  out += "\r\n";
  out.append(static_cast<size_t>(level) * 2, ' ');
}

}  // namespace

// ---- RawValue ----------------------------------------------------------------------------------

RawValue RawValue::string(std::string s) {
  RawValue v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

RawValue RawValue::boolean(bool b) {
  RawValue v;
  v.kind = Kind::Boolean;
  v.flag = b;
  return v;
}

RawValue RawValue::number(unsigned long long n) {
  RawValue v;
  v.kind = Kind::Number;
  v.text = std::to_string(n);
  return v;
}

// Searching from the end makes the last of repeated names count: keys ["a","b","a"] give
// &items[2]. Non-objects give nullptr.
const RawValue* RawValue::member(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  // `i-- > 0` tests before decrementing, so the body sees size-1 down to 0 and an empty object
  // never enters.
  for (size_t i = keys.size(); i-- > 0;) {
    if (keys[i] == key) return &items[i];
  }
  return nullptr;
}

double RawValue::number_value() const {
  if (kind != Kind::Number) return 0;
  // strtod reads the JSON number grammar whole; it depends on the C locale, which is never changed.
  return std::strtod(text.c_str(), nullptr);
}

bool RawValue::truthy() const {
  switch (kind) {
    case Kind::Null:
      return false;
    case Kind::Boolean:
      return flag;
    case Kind::Number:
      // Going through strtod makes "0.0", "-0" and "0e5" false as well as "0".
      return number_value() != 0;
    case Kind::String:
      return !text.empty();
    case Kind::Array:
    case Kind::Object:
      return !items.empty();
  }
  return true;
}

// ---- Reading -----------------------------------------------------------------------------------

JsonPullReader::JsonPullReader(std::function<size_t(char*, size_t)> read, size_t max_depth)
    : read_(std::move(read)), buffer_(kBuffer), max_depth_(max_depth) {}

// On refill offset_ grows by the bytes just used before at_ resets, so offset_ + at_ stays the
// absolute position that fail() reports.
int JsonPullReader::peek() {
  if (at_ == filled_) {
    // Once read_ has returned 0 it is not called again.
    if (eof_) return -1;
    offset_ += filled_;
    at_ = 0;
    filled_ = read_(buffer_.data(), buffer_.size());
    if (filled_ == 0) {
      eof_ = true;
      return -1;
    }
  }
  // The cast keeps bytes above 0x7F non-negative, so -1 means only the end of input.
  return static_cast<unsigned char>(buffer_[at_]);
}

// At the end nothing is consumed, so repeated calls keep returning -1.
int JsonPullReader::get() {
  const int c = peek();
  if (c >= 0) ++at_;
  return c;
}

void JsonPullReader::skip_space() {
  while (is_space(peek())) ++at_;
}

// Only the first failure's message is kept. The position counts consumed bytes: "[1 2]" gives
// "expecting ',' delimiter at byte 4", just past the '2' taken by get().
JsonPullReader::Token JsonPullReader::fail(const std::string& why) {
  if (!failed_) {
    failed_ = true;
    error_ = why + " at byte " + std::to_string(offset_ + at_);
  }
  return Token::Error;
}

// value() only peeked the first letter, so `rest` is the whole word. Extra letters are not checked
// here: "trueX" reads as true, and the 'X' then fails as extra data or a missing delimiter.
bool JsonPullReader::literal(const char* rest) {
  for (; *rest; ++rest) {
    if (get() != *rest) return false;
  }
  return true;
}

// Called with the opening quote already consumed. Bytes at or above 0x80 are copied as they are.
bool JsonPullReader::string_into(std::string& out) {
  out.clear();
  // A high surrogate escape waits here for a low one; without it, it stays alone.
  char32_t high = 0;
  // A pending high surrogate with no low one after it is written alone, as its own code point.
  auto flush_high = [&] {
    if (high != 0) append_utf8(out, high);
    high = 0;
  };
  for (;;) {
    const int c = get();
    if (c < 0) return fail("unterminated string"), false;
    if (c == '"') return flush_high(), true;
    if (c < 0x20) return fail("invalid control character in string"), false;
    if (c != '\\') {
      flush_high();
      out += static_cast<char>(c);
      continue;
    }
    const int e = get();
    if (e != 'u') flush_high();
    switch (e) {
      case '"':
        out += '"';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '/':
        out += '/';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'u':
        break;
      default:
        return fail("invalid escape in string"), false;
    }
    char32_t cp = 0;
    // Four hex digits, most significant first: "00e9" gives 0xE9.
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(get());
      if (h < 0) return fail("invalid \\u escape"), false;
      cp = cp << 4 | static_cast<char32_t>(h);
    }
    // D83D then DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (high != 0 && cp >= 0xDC00 && cp <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00));
      high = 0;
      continue;
    }
    // A second high surrogate flushes the first and then waits itself. A low one with no high
    // before it is appended alone.
    flush_high();
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      high = cp;
    } else {
      append_utf8(out, cp);
    }
  }
}

// Follows the JSON number grammar and keeps the text verbatim, e.g. "-0.50E+3". A leading zero
// ends the integer part, so "01" reads as 0, and the '1' then fails in next().
bool JsonPullReader::number_into(std::string& out) {
  out.clear();
  auto digits = [&] {
    if (!is_digit(peek())) return false;
    while (is_digit(peek())) out += static_cast<char>(get());
    return true;
  };
  // "-" with no digit after it fails as "expecting value".
  if (peek() == '-') out += static_cast<char>(get());
  if (peek() == '0') {
    out += static_cast<char>(get());
  } else if (!digits()) {
    return fail("expecting value"), false;
  }
  if (peek() == '.') {
    out += static_cast<char>(get());
    // Fraction and exponent each need at least one digit: "1." and "1e+" fail.
    if (!digits()) return fail("invalid number"), false;
  }
  if (peek() == 'e' || peek() == 'E') {
    out += static_cast<char>(get());
    if (peek() == '+' || peek() == '-') out += static_cast<char>(get());
    if (!digits()) return fail("invalid number"), false;
  }
  return true;
}

void JsonPullReader::after_value() {
  if (stack_.empty()) {
    root_done_ = true;
  } else {
    stack_.back().expect = Expect::Comma;
  }
}

// The first byte is only peeked. Each case consumes what it needs, and only completed scalars call
// after_value().
JsonPullReader::Token JsonPullReader::value() {
  const int c = peek();
  switch (c) {
    case '{':
    case '[':
      ++at_;
      // The root counts as 1. With max_depth 2, "[[[" fails at the third bracket, which is already
      // consumed.
      if (stack_.size() + 1 > max_depth_) return fail("JSON nested too deeply");
      stack_.push_back({c == '{', c == '{' ? Expect::FirstKey : Expect::FirstItem});
      return c == '{' ? Token::BeginObject : Token::BeginArray;
    case '"':
      ++at_;
      if (!string_into(text_)) return Token::Error;
      after_value();
      return Token::String;
    case 't':
      if (!literal("true")) return fail("expecting value");
      after_value();
      return Token::TrueValue;
    case 'f':
      if (!literal("false")) return fail("expecting value");
      after_value();
      return Token::FalseValue;
    case 'n':
      if (!literal("null")) return fail("expecting value");
      after_value();
      return Token::NullValue;
    default:
      if (c != '-' && !is_digit(c)) return fail("expecting value");
      if (!number_into(text_)) return Token::Error;
      after_value();
      return Token::Number;
  }
}

// White space before the name was skipped by next(). This consumes the quote, the name, any spaces
// and the colon, then makes the frame expect a value.
JsonPullReader::Token JsonPullReader::key() {
  if (get() != '"') return fail("expecting property name enclosed in double quotes");
  if (!string_into(text_)) return Token::Error;
  skip_space();
  if (get() != ':') return fail("expecting ':' delimiter");
  stack_.back().expect = Expect::Value;
  return Token::Key;
}

// The bracket must match the innermost frame, so "[1}" fails. Popping before after_value() makes
// the enclosing frame expect a comma, or marks the root done.
JsonPullReader::Token JsonPullReader::close(char c) {
  const bool object = c == '}';
  if (stack_.back().object != object) return fail("expecting ',' delimiter");
  stack_.pop_back();
  after_value();
  return object ? Token::EndObject : Token::EndArray;
}

JsonPullReader::Token JsonPullReader::next() {
  if (failed_) return Token::Error;
  skip_space();
  if (stack_.empty()) {
    if (!root_done_) return value();
    // Anything after the root value, a NUL byte included, makes the document invalid.
    return peek() < 0 ? Token::End : fail("extra data");
  }
  switch (stack_.back().expect) {
    case Expect::FirstKey:
      // A closing bracket is accepted without a value only right after the opening one. "[1,]"
      // therefore reaches value() and fails, and "{"a":1,}" fails in key().
      if (peek() == '}') return ++at_, close('}');
      return key();
    case Expect::Key:
      return key();
    case Expect::FirstItem:
      if (peek() == ']') return ++at_, close(']');
      return value();
    case Expect::Value:
      return value();
    case Expect::Comma: {
      const int c = get();
      if (c == '}' || c == ']') return close(static_cast<char>(c));
      if (c != ',') return fail("expecting ',' delimiter");
      skip_space();
      // key() and value() skip no white space themselves, so it is skipped here after the comma.
      return stack_.back().object ? key() : value();
    }
  }
  // Reached only if `expect` holds no listed enumerator.
  return fail("internal error");
}

// Strings and numbers move text_ out, so text() no longer holds that token afterwards.
bool JsonPullReader::read_value(Token first, RawValue& out) {
  out = RawValue();
  switch (first) {
    case Token::String:
      out.kind = RawValue::Kind::String;
      out.text = std::move(text_);
      return true;
    case Token::Number:
      out.kind = RawValue::Kind::Number;
      out.text = std::move(text_);
      return true;
    case Token::TrueValue:
    case Token::FalseValue:
      out.kind = RawValue::Kind::Boolean;
      out.flag = first == Token::TrueValue;
      return true;
    case Token::NullValue:
      return true;
    case Token::BeginObject:
    case Token::BeginArray: {
      const bool object = first == Token::BeginObject;
      out.kind = object ? RawValue::Kind::Object : RawValue::Kind::Array;
      for (;;) {
        Token t = next();
        // next() has already checked that the bracket matches this container.
        if (t == Token::EndObject || t == Token::EndArray) return true;
        if (object) {
          if (t != Token::Key) return false;
          // The name is pushed before its value, which keeps `keys` and `items` parallel.
          out.keys.push_back(std::move(text_));
          t = next();
        }
        out.items.emplace_back();
        // Nesting is bounded by the reader's max_depth. On failure `out` keeps what was read so
        // far.
        if (!read_value(t, out.items.back())) return false;
      }
    }
    default:
      return false;
  }
}

bool JsonPullReader::skip_value(Token first) {
  // Scalars are complete with their first token. End and Error mean there was no value to skip.
  if (first == Token::Error || first == Token::End) return false;
  if (first != Token::BeginObject && first != Token::BeginArray) return true;
  // The container's frame was pushed by `first`, so its end brings the stack back to this size. A
  // root array gives a depth of 0.
  const size_t depth = stack_.size() - 1;
  for (;;) {
    const Token t = next();
    if (t == Token::Error) return false;
    if ((t == Token::EndObject || t == Token::EndArray) && stack_.size() == depth) return true;
  }
}

// ---- Writing -----------------------------------------------------------------------------------

void append_state_string(std::string& out, std::string_view text) {
  append_json_string(out, text, Utf8Form::kGeneralized);
}

// Numbers are written as their read text, so they come back byte for byte.
void append_state_value(std::string& out, const RawValue& value, int level) {
  switch (value.kind) {
    case RawValue::Kind::Null:
      out += "null";
      return;
    case RawValue::Kind::Boolean:
      out += value.flag ? "true" : "false";
      return;
    case RawValue::Kind::Number:
      out += value.text;
      return;
    case RawValue::Kind::String:
      append_state_string(out, value.text);
      return;
    case RawValue::Kind::Array:
      // Empty containers stay on one line.
      if (value.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        // [1,2] at level 0 becomes "[\r\n  1,\r\n  2\r\n]": a comma ends each line but the last,
        // and the bracket closes at `level`.
        new_line(out, level + 1);
        append_state_value(out, value.items[i], level + 1);
      }
      new_line(out, level);
      out += ']';
      return;
    case RawValue::Kind::Object: {
      if (value.items.empty()) {
        out += "{}";
        return;
      }
      // Sorted by name, stable, so the last of repeated names is the last of its run.
      std::vector<size_t> order(value.keys.size());
      std::iota(order.begin(), order.end(), size_t{0});
      std::stable_sort(order.begin(), order.end(),
                       [&](size_t a, size_t b) { return value.keys[a] < value.keys[b]; });
      out += '{';
      bool first = true;
      for (size_t n = 0; n < order.size(); ++n) {
        const size_t i = order[n];
        // An index is skipped when the next in sorted order has the same name. Keys ["b","a","b"]
        // sort to order [1,0,2]: index 0 is skipped, leaving "a" and then "b" from index 2.
        if (n + 1 < order.size() && value.keys[order[n + 1]] == value.keys[i]) continue;
        if (!first) out += ',';
        first = false;
        new_line(out, level + 1);
        append_state_string(out, value.keys[i]);
        out += ": ";
        append_state_value(out, value.items[i], level + 1);
      }
      new_line(out, level);
      out += '}';
      return;
    }
  }
}

}  // namespace varnock
