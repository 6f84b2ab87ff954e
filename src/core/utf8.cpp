/*
 * Decodes and encodes UTF-8 one code point at a time and validates it, whole or incrementally.
 * lead_of maps a lead byte to the continuation count, the payload bits it carries and the allowed
 * range of the first continuation byte. decode_utf8 and Utf8Check both rely on lead_of, so
 * changing a lead rule changes decoding and validation alike. The higher helpers compose these:
 * replacing invalid input decodes to code points and re-encodes them, so each U+FFFD becomes EF BF
 * BD.
 */
#include "core/utf8.h"

namespace varnock {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// What a lead byte promises: how many continuation bytes follow, the bits it carries, and the
// range the first continuation byte must fall in (which rules out overlong forms, code points
// beyond U+10FFFF and, in strict UTF-8, surrogates). `need` is 0 for a byte that cannot lead.
struct Lead {
  int need;
  char32_t bits;
  unsigned char low, high;
};

Lead lead_of(unsigned char b0, Utf8Form form) {
  // C0 and C1 never lead, because they could only encode code points below 0x80, which is an
  // overlong form.
  if (b0 >= 0xC2 && b0 <= 0xDF) return {1, b0 & 0x1Fu, 0x80, 0xBF};
  if (b0 == 0xE0) return {2, 0, 0xA0, 0xBF};
  // This check must come before the E1..EF case. In strict form ED only accepts 80..9F next, which
  // caps the result at U+D7FF, so surrogates fail.
  if (b0 == 0xED && form == Utf8Form::kStrict) return {2, 0x0D, 0x80, 0x9F};
  if (b0 >= 0xE1 && b0 <= 0xEF) return {2, b0 & 0x0Fu, 0x80, 0xBF};
  if (b0 == 0xF0) return {3, 0, 0x90, 0xBF};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {3, b0 & 0x07u, 0x80, 0xBF};
  if (b0 == 0xF4) return {3, 0x04, 0x80, 0x8F};
  return {0, 0, 0, 0};
}

}  // namespace

char32_t decode_utf8(std::string_view bytes, size_t& i, Utf8Form form) {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  const Lead lead = lead_of(b0, form);
  if (lead.need == 0) {
    ++i;
    return kReplacement;
  }
  // Worked example: E2 82 AC starts with bits 2, then becomes (2<<6)|0x02 = 0x82, then
  // (0x82<<6)|0x2C = 0x20AC.
  char32_t cp = lead.bits;
  size_t j = i + 1;
  for (int k = 0; k < lead.need; ++k, ++j) {
    const unsigned char low = k == 0 ? lead.low : 0x80, high = k == 0 ? lead.high : 0xBF;
    if (j >= bytes.size() || static_cast<unsigned char>(bytes[j]) < low ||
        static_cast<unsigned char>(bytes[j]) > high) {
      // Stopping at the offending byte without consuming it makes the bytes read so far a single
      // replacement, and that byte is decoded next. For example, E2 82 'z' yields U+FFFD followed
      // by 'z'.
      i = j;
      return kReplacement;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(bytes[j]) & 0x3F);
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

void Utf8Check::feed(std::string_view piece) {
  // Scanning stops once an error is seen, and ok_ never becomes true again, so an error sticks
  // across later pieces.
  for (size_t i = 0; i < piece.size() && ok_; ++i) {
    const auto b = static_cast<unsigned char>(piece[i]);
    if (need_ == 0) {
      if (b < 0x80) continue;
      const Lead lead = lead_of(b, Utf8Form::kStrict);
      need_ = lead.need;
      low_ = lead.low;
      high_ = lead.high;
      ok_ = lead.need > 0;
    } else if (b < low_ || b > high_) {
      ok_ = false;
    } else {
      --need_;
      // Only the first continuation byte has a narrowed range; every later one takes the full
      // 80..BF.
      low_ = 0x80;
      high_ = 0xBF;
    }
  }
}

std::u32string utf8_to_code_points(std::string_view utf8) {
  std::u32string out;
  // Every code point takes at least one byte, so the byte count bounds the result.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) out += decode_utf8(utf8, i);
  return out;
}

std::string code_points_to_utf8(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t cp : cps) append_utf8(out, cp);
  return out;
}

std::string utf8_replace_invalid(std::string_view bytes) {
  // Valid input is returned as it is, which skips the decode and re-encode.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  return code_points_to_utf8(utf8_to_code_points(bytes));
}

std::string utf8_prefix(std::string_view utf8, size_t n) {
  size_t i = 0, count = 0;
  while (i < utf8.size() && count < n) {
    decode_utf8(utf8, i);
    ++count;
  }
  // The cut falls on a code point boundary, but the prefix may contain invalid bytes, which become
  // U+FFFD here. n counts each replacement as one code point.
  return utf8_replace_invalid(utf8.substr(0, i));
}

bool is_valid_utf8(std::string_view bytes) {
  Utf8Check check;
  check.feed(bytes);
  return check.valid();
}

}  // namespace varnock
