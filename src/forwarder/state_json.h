#pragma once
// JSON as the forward state file needs it: a pull reader that keeps every number as its text and
// decodes strings to generalized UTF-8 (a lone surrogate escape becomes its code point, so it can
// be written back as the same escape), a value that holds what was read exactly, and the writer of
// the file's layout (two-space indentation, CR LF, keys sorted, ASCII only). Pure code, any thread.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace varnock {

// A JSON value as read: numbers and strings keep their text (strings decoded), objects keep their
// members in file order, repeated names included (the last one counts, as for a parsed document).
struct RawValue {
  enum class Kind : unsigned char { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool flag = false;
  std::string text;               // a number's text or a string's characters
  std::vector<std::string> keys;  // an object's member names, parallel to `items`
  std::vector<RawValue> items;    // an array's items or an object's member values

  static RawValue string(std::string s);
  static RawValue boolean(bool b);
  // An unsigned integer in plain decimal.
  static RawValue number(unsigned long long n);
  // The value of the last member named `key`, or nullptr.
  const RawValue* member(std::string_view key) const;
  // Python's truth value: false for null, false, numeric zero, "", [] and {}.
  bool truthy() const;
  // The number's value as a double (0 for anything else); beyond the range, infinite.
  double number_value() const;
};

class JsonPullReader {
 public:
  enum class Token {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Key,
    String,
    Number,
    TrueValue,
    FalseValue,
    NullValue,
    End,  // the root value was complete and nothing but white space followed
    Error
  };
  // `read` fills up to n bytes and returns how many (0 at the end); `max_depth` bounds nesting
  // (the root counts as 1).
  JsonPullReader(std::function<size_t(char*, size_t)> read, size_t max_depth);

  Token next();
  // The key or string just read (decoded), or the number's text.
  std::string& text() { return text_; }
  // Why the last token was `error`.
  const std::string& error() const { return error_; }
  // Reads the rest of a value whose first token was `first` into a RawValue.
  bool read_value(Token first, RawValue& out);
  // Skips the rest of a value whose first token was `first`.
  bool skip_value(Token first);

 private:
  enum class Expect : unsigned char { FirstKey, Key, Value, FirstItem, Comma };
  struct Frame {
    bool object;
    Expect expect;
  };
  int peek();
  int get();
  void skip_space();
  Token fail(const std::string& why);
  Token value();
  Token close(char c);
  bool string_into(std::string& out);
  bool number_into(std::string& out);
  bool literal(const char* rest);
  void after_value();
  Token key();

  std::function<size_t(char*, size_t)> read_;
  std::vector<char> buffer_;
  size_t at_ = 0, filled_ = 0;
  bool eof_ = false;
  size_t offset_ = 0;  // bytes consumed before buffer_
  size_t max_depth_;
  std::vector<Frame> stack_;
  bool root_done_ = false;
  bool failed_ = false;
  std::string text_;
  std::string error_;
};

// Appends `text` (generalized UTF-8) as a quoted ASCII JSON string: \u escapes in lower-case hex,
// pairs above U+FFFF, a lone surrogate as its own escape.
void append_state_string(std::string& out, std::string_view text);
// Appends `value` in the state file's layout for a value at nesting `level` (two spaces each): its
// first line continues the current one. Object keys are sorted, the last of repeated names counts.
void append_state_value(std::string& out, const RawValue& value, int level);

}  // namespace varnock
