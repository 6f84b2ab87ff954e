// SHA-256 and secure random bytes through libcrypto.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

#include "platform/digest.h"

namespace varnock {

struct Sha256::Impl {
  // Null when allocation fails; the constructor checks before use.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // Throwing here means a constructed Sha256 always has a context set up for SHA-256.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) { EVP_DigestUpdate(impl_->ctx, data, size); }

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Ends the digest; for SHA-256 len comes back as 32, so 64 hex characters.
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  return lower_hex(std::span<const unsigned char>(md, len));
}

std::string random_hex(size_t n) {
  std::vector<unsigned char> buf(n);
  // With n zero RAND_bytes is skipped and the result is an empty string.
  if (n && RAND_bytes(buf.data(), static_cast<int>(n)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return lower_hex(buf);
}

}  // namespace varnock
