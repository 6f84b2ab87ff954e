/*
 * Computes SHA-256 through OpenSSL's EVP interface, incrementally with Sha256 or in one call with
 * sha256_hex, and makes random bytes from OpenSSL's generator; both give lower-case hex.
 */
#include "core/digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace varnock {
namespace {
std::string to_hex(const unsigned char* p, size_t n) {
  static const char* k_digits = "0123456789abcdef";
  // Two digits per byte, high nibble first: 0xAB becomes "ab".
  std::string out(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = k_digits[p[i] >> 4];
    out[2 * i + 1] = k_digits[p[i] & 0xF];
  }
  return out;
}
}  // namespace

struct Sha256::Impl {
  // EVP_MD_CTX_new can return null; the constructor turns that into an exception.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // For SHA-256, len comes back as 32, so the text is 64 hex digits.
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return to_hex(md, len);
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex_digest();
}

std::string random_hex(size_t n) {
  std::vector<unsigned char> buf(n);
  // Zero bytes skips the generator and returns an empty string.
  if (n && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return to_hex(buf.data(), n);
}

}  // namespace varnock
