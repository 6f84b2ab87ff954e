#pragma once
// SHA-256, secure random bytes and hexadecimal text: libcrypto on Linux, BCrypt on Windows.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace varnock {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  // 64 lower-case hexadecimal characters; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);

// `bytes` as two lower-case hexadecimal digits each, in order: how digests, keys and pins are
// written everywhere.
std::string lower_hex(std::span<const unsigned char> bytes);
void append_lower_hex(std::string& out, std::span<const unsigned char> bytes);

// `n` bytes from the operating system's secure random source as 2n lower-case hex digits.
// Throws std::runtime_error when the source fails.
std::string random_hex(size_t n);

}  // namespace varnock
