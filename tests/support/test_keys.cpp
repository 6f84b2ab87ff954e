/*
 * Builds release test material with OpenSSL and nlohmann::json: a fresh Ed25519 key written as
 * unencrypted PEM, manifest text whose asset entries carry each file's size and SHA-256 hex
 * digest, and a midnight UTC timestamp for expiry.
 */
#include "test_keys.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "platform/digest.h"

namespace varnock::test {

void write_test_signing_key(const std::string& path) {
  // The unique_ptr deleters free the context, the key and the file on every path, including the
  // throws.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    throw std::runtime_error("cannot make an Ed25519 key");
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  // A null cipher and null password leave the PEM unencrypted.
  if (!f || PEM_write_PrivateKey(f.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write " + path);
  }
}

std::string release_manifest_json(const std::string& version, const std::string& platform,
                                  const std::string& expires,
                                  const std::vector<ReleaseFile>& files) {
  // ordered_json keeps keys in insertion order, so the dump lists fields exactly as pushed rather
  // than sorted.
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  for (const ReleaseFile& f : files) {
    assets.push_back({{"program", f.program},
                      {"name", f.name},
                      {"size", f.bytes.size()},
                      {"sha256", sha256_hex(f.bytes)}});
  }
  const nlohmann::ordered_json manifest = {{"program", "varnock"},
                                           {"version", version},
                                           {"platform", platform},
                                           {"expires", expires},
                                           {"assets", assets}};
  return manifest.dump(2) + "\n";
}

std::string utc_days_from_now(int days) {
  using namespace std::chrono;
  // Flooring to whole days drops the time of day, so the text always ends in T00:00:00Z; a
  // negative `days` gives a day in the past.
  const year_month_day day{floor<std::chrono::days>(system_clock::now()) + std::chrono::days{days}};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT00:00:00Z", int(day.year()),
                unsigned(day.month()), unsigned(day.day()));
  return text;
}

}  // namespace varnock::test
