/*
 * Hex encoding of bytes, and a one-shot SHA-256 of a string built on the incremental Sha256.
 */
#include "platform/digest.h"

namespace varnock {

void append_lower_hex(std::string& out, std::span<const unsigned char> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.reserve(out.size() + 2 * bytes.size());
  for (const unsigned char b : bytes) {
    // The high nibble comes first, so 0xa0 gives "a0".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
}

std::string lower_hex(std::span<const unsigned char> bytes) {
  std::string out;
  append_lower_hex(out, bytes);
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex_digest();
}

}  // namespace varnock
