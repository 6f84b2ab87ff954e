// SHA-256 and secure random bytes through Windows' BCrypt.
#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

#include "platform/digest.h"

namespace varnock {
namespace {
bool ok(NTSTATUS status) { return status >= 0; }

// Opened once and kept for the program's life; a provider handle may be shared between threads.
BCRYPT_ALG_HANDLE sha256_provider() {
  static const BCRYPT_ALG_HANDLE kProvider = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) h = nullptr;
    return h;
  }();
  return kProvider;
}
}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  const BCRYPT_ALG_HANDLE provider = sha256_provider();
  if (provider == nullptr ||
      !ok(BCryptCreateHash(provider, &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::runtime_error("SHA-256 is not available");
  }
}
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    BCryptHashData(impl_->hash, p, piece, 0);
    p += piece;
    size -= piece;
  }
}

std::string Sha256::hex_digest() {
  unsigned char md[32];
  BCryptFinishHash(impl_->hash, md, sizeof md, 0);
  return lower_hex(md);
}

std::string random_hex(size_t n) {
  std::vector<unsigned char> buf(n);
  if (n && !ok(BCryptGenRandom(nullptr, buf.data(), static_cast<ULONG>(n),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw std::runtime_error("secure random source failed");
  }
  return lower_hex(buf);
}

}  // namespace varnock
