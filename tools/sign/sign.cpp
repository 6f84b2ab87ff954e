/*
 * Signs program files and release manifests with an Ed25519 key read from a PEM file, and gives a
 * key's raw public half as hex. sign_any reads the whole input and refuses one that already ends
 * with the signature marker or is not of the requested kind. It then appends the key-block marker,
 * the raw public key, a signature over everything before it, and the signature marker. read_key is
 * shared by signing, which needs a private key, and by public_key_hex, which accepts either kind.
 */
#include "sign/sign.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "platform/digest.h"
#include "platform/update_signature.h"

namespace varnock::sign {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Reads a private key, or else a public key, from the PEM file.
PKey read_key(const std::string& key_path, bool need_private, std::string& error) {
  PKey key(nullptr, EVP_PKEY_free);
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(key_path.c_str(), "rb"), std::fclose);
  if (!f) {
    error = "cannot open key file " + key_path;
    return key;
  }
  // The private key is tried first. Reading advances the stream, so the public-key attempt below
  // has to rewind to the start.
  key.reset(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!key && !need_private) {
    std::rewind(f.get());
    key.reset(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr));
  }
  if (!key) {
    error = std::string(need_private ? "no PEM private key" : "no PEM key") + " in " + key_path;
  } else if (EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    error = "the key in " + key_path + " is not an Ed25519 key";
    key.reset();
  }
  return key;
}

}  // namespace

namespace {

enum class Kind { Program, Manifest };

std::string sign_any(const std::string& input, const std::string& key_path,
                     const std::string& output, Kind kind) {
  std::string error;
  const PKey key = read_key(key_path, true, error);
  if (!key) return error;

  // Opened at the end, so tellg gives the file size for one read of the whole file.
  std::ifstream in(input, std::ios::binary | std::ios::ate);
  if (!in) return "cannot open " + input;
  std::string bytes(static_cast<size_t>(in.tellg()), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
    return "cannot read " + input;
  }
  in.close();
  // A trailing marker means an earlier signature; signing again would stack a second one.
  const auto marker = platform::kUpdateSignatureMarker;
  if (bytes.size() >= marker.size() &&
      std::string_view(bytes).substr(bytes.size() - marker.size()) == marker) {
    return input + " is already signed";
  }

  if (kind == Kind::Manifest) {
    if (bytes.empty() || bytes.front() != '{') return input + " is not a release manifest";
  } else if (std::string why; !platform::read_build_info(bytes, &why)) {
    return input + " is not a Varnock program: " + why;
  }
  // The signer's public key goes into the signed bytes, so that a check against another key can
  // say so.
  unsigned char raw_key[platform::kUpdateKeySize];
  size_t raw_key_size = sizeof raw_key;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw_key, &raw_key_size) != 1 ||
      raw_key_size != sizeof raw_key) {
    return "cannot read the public half of " + key_path;
  }
  bytes.append(platform::kUpdateKeyBlockMarker);
  bytes.append(reinterpret_cast<const char*>(raw_key), sizeof raw_key);

  unsigned char signature[platform::kUpdateSignatureSize];
  size_t signature_size = sizeof signature;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signs in one pass without a separate digest, hence the null digest argument and a
  // single EVP_DigestSign over the full buffer.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &signature_size,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      signature_size != sizeof signature) {
    return "signing failed";
  }
  bytes.append(reinterpret_cast<const char*>(signature), sizeof signature);
  bytes.append(marker);

  // Written beside the output and renamed over it, so a failed write never leaves half a file;
  // the run bits of the input are kept.
  namespace fs = std::filesystem;
  const std::string temp = output + ".signing";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return "cannot write " + temp;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(temp, ignored);
      return "cannot write " + temp;
    }
  }
  std::error_code ec;
  // The rename below reuses `ec`, so a failure to copy the permissions is overwritten by the
  // rename's result and not reported.
  fs::permissions(temp, fs::status(input, ec).permissions(), ec);
  // Works when `output` is `input`, since the input was already read and closed.
  fs::rename(temp, output, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return "cannot replace " + output + ": " + ec.message();
  }
  // Empty text means success.
  return {};
}

}  // namespace

std::string sign_file(const std::string& input, const std::string& key_path,
                      const std::string& output) {
  return sign_any(input, key_path, output, Kind::Program);
}

std::string sign_manifest(const std::string& input, const std::string& key_path,
                          const std::string& output) {
  return sign_any(input, key_path, output, Kind::Manifest);
}

// Accepts a private or public PEM key. An Ed25519 public key is 32 bytes, which gives 64 hex
// digits.
std::string public_key_hex(const std::string& key_path, std::string& error) {
  const PKey key = read_key(key_path, false, error);
  if (!key) return {};
  unsigned char raw[32];
  size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key.get(), raw, &size) != 1 || size != sizeof raw) {
    error = "cannot read the public key of " + key_path;
    return {};
  }
  return lower_hex(raw);
}

}  // namespace varnock::sign
