#pragma once
// The UTF-8 codec: decoding one code point at a time with U+FFFD for invalid input (one per
// maximal invalid subpart, as Python's errors="replace"), encoding, validation (whole or piece by
// piece) and the helpers built on them. Two forms: strict UTF-8, and the generalized form in which
// surrogate code points are encoded like any other, so a lone surrogate escape read from a JSON
// file can be written back as the same escape. Pure functions, any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace varnock {

enum class Utf8Form : unsigned char {
  kStrict,       // well-formed UTF-8: an encoded surrogate (ED A0..BF ..) is invalid
  kGeneralized,  // as strict, but surrogate code points decode like any other
};

// Decodes the code point at `i` and advances `i` past it. Invalid input gives U+FFFD and
// advances past its maximal invalid subpart (at least one byte). `i` must be inside `bytes`.
char32_t decode_utf8(std::string_view bytes, size_t& i, Utf8Form form = Utf8Form::kStrict);
// Appends `cp` in UTF-8; a surrogate code point gets its generalized three-byte form.
void append_utf8(std::string& out, char32_t cp);

// Checks strict UTF-8 fed piece by piece, sequences split across pieces included.
class Utf8Check {
 public:
  void feed(std::string_view piece);
  // True when everything fed so far is valid and no sequence is left open.
  bool valid() const { return ok_ && need_ == 0; }

 private:
  int need_ = 0;  // continuation bytes still expected
  unsigned char low_ = 0x80, high_ = 0xBF;
  bool ok_ = true;
};

// Decodes `bytes` as UTF-8, replacing every invalid sequence with U+FFFD (as Python's
// errors="replace" does: one replacement per maximal invalid subpart).
std::string utf8_replace_invalid(std::string_view bytes);
// Decodes valid UTF-8 into code points; invalid sequences become U+FFFD.
std::u32string utf8_to_code_points(std::string_view utf8);
std::string code_points_to_utf8(std::u32string_view cps);
// The first `n` code points of `utf8`.
std::string utf8_prefix(std::string_view utf8, size_t n);
// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace varnock
