/*
 * Checks Ed25519 signatures appended to update downloads and release manifests with OpenSSL,
 * against a publisher key given as hex. Both public functions parse the key, then pass the bytes
 * to verify_appended, which splits off the trailer, verifies the signature and, on failure, reads
 * the optional key block only to word the message. A download is memory-mapped and must also hold
 * a build-info record inside its signed content; a manifest has its key block removed and must
 * begin with '{'.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>

#include "platform/digest.h"
#include "platform/update_signature.h"

namespace varnock::platform {
namespace {

constexpr size_t kKeySize = 32;

// Needs exactly 64 hex digits in either case; "0aFF…" gives key[0]=0x0a and key[1]=0xff. A bad
// digit fails partway, leaving key partly filled.
bool parse_hex_key(const std::string& hex, unsigned char (&key)[kKeySize]) {
  if (hex.size() != 2 * kKeySize) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < kKeySize; ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

SignatureCheck fail(std::string why) { return {false, std::move(why), {}}; }

// Checks the appended signature of `bytes` (what `varnock-sign` writes) against `key`; on success
// `content_out` views the signed bytes before the trailer. Empty on success, else why not, naming
// the file as `what`.
std::string verify_appended(std::string_view bytes, const unsigned char (&key)[kKeySize],
                            const std::string& what, std::string_view& content_out) {
  // The trailer is the 64 signature bytes plus the marker; anything shorter, or not ending in the
  // marker, is reported as unsigned.
  const size_t trailer = kUpdateSignatureSize + kUpdateSignatureMarker.size();
  if (bytes.size() < trailer ||
      bytes.substr(bytes.size() - kUpdateSignatureMarker.size()) != kUpdateSignatureMarker) {
    return "the " + what + " is not signed";
  }
  // The signature sits just before the marker; a key block stays inside content because it was
  // signed along with it.
  const size_t content_size = bytes.size() - trailer;
  const auto* signature = reinterpret_cast<const unsigned char*>(bytes.data() + content_size);
  const std::string_view content(bytes.data(), content_size);

  // The raw 32 bytes become an Ed25519 public key; Ed25519 takes no separate digest, hence the
  // null digest at init and the one-shot EVP_DigestVerify.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, kKeySize), EVP_PKEY_free);
  if (!pkey) return "the publisher key of this build is unusable";
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return "the signature check could not be set up";
  }
  const int verdict =
      EVP_DigestVerify(ctx.get(), signature, kUpdateSignatureSize,
                       reinterpret_cast<const unsigned char*>(content.data()), content.size());
  if (verdict != 1) {
    // The key block names the signer's key (unverified, so it only chooses the message).
    const size_t block = kUpdateKeyBlockMarker.size() + kUpdateKeySize;
    // With a key block present, a signer key differing from ours yields a message naming it in
    // hex, while a matching key means the bytes changed after signing; without one only the
    // generic mismatch can be reported.
    if (content.size() >= block &&
        content.substr(content.size() - block, kUpdateKeyBlockMarker.size()) ==
            kUpdateKeyBlockMarker) {
      const std::string_view signer = content.substr(content.size() - kUpdateKeySize);
      if (signer != std::string_view(reinterpret_cast<const char*>(key), kKeySize)) {
        return "the " + what + " is signed by another key (" +
               lower_hex(std::span(reinterpret_cast<const unsigned char*>(signer.data()),
                                   signer.size())) +
               ")";
      }
      return "the " + what + " was altered after it was signed";
    }
    return "the signature does not match the publisher key";
  }
  // content_out is written only when the signature holds.
  content_out = content;
  return {};
}

}  // namespace

SignatureCheck verify_update_signature(const std::string& path, const std::string& publisher) {
  if (publisher.empty()) return fail("this build has no publisher key");
  unsigned char key[kKeySize];
  if (!parse_hex_key(publisher, key)) return fail("the publisher key of this build is malformed");

  // Mapped rather than read: the download may be hundreds of MB, and its pages are the file's,
  // which the system can drop again, not the program's memory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open the download");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("cannot read the download");
  }
  const size_t size = static_cast<size_t>(st.st_size);
  // mmap rejects length 0, so an empty file gets a null pointer and an empty view, which
  // verify_appended reports as unsigned; the mapping stays usable after the descriptor is closed.
  void* mapped = size == 0 ? nullptr : ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return fail("cannot read the download");
  // bytes and content point into the mapping, which Unmap releases on every return below; the
  // identity is taken as strings before that.
  struct Unmap {
    void* at;
    size_t size;
    ~Unmap() {
      if (at != nullptr) ::munmap(at, size);
    }
  } unmap{mapped, size};
  // A hint that the pages are read front to back, as the signature check does.
  if (mapped != nullptr) ::madvise(mapped, size, MADV_SEQUENTIAL);
  const std::string_view bytes(static_cast<const char*>(mapped), size);

  std::string_view content;
  if (std::string failure = verify_appended(bytes, key, "download", content); !failure.empty()) {
    return fail(failure);
  }
  std::string why;
  // The build-info record is looked for only in the signed content, never in the trailer.
  const std::optional<ProgramIdentity> identity = read_build_info(content, &why);
  if (!identity) return fail("the signed download does not say which program it is: " + why);
  return {true, {}, *identity};
}

SignedManifest open_signed_manifest(std::string_view bytes, const std::string& publisher) {
  if (publisher.empty()) return {false, "this build has no publisher key", {}};
  unsigned char key[kKeySize];
  if (!parse_hex_key(publisher, key)) {
    return {false, "the publisher key of this build is malformed", {}};
  }
  std::string_view content;
  if (std::string failure = verify_appended(bytes, key, "manifest", content); !failure.empty()) {
    return {false, failure, {}};
  }
  // Removing the key block leaves just the JSON text for the caller.
  const size_t block = kUpdateKeyBlockMarker.size() + kUpdateKeySize;
  if (content.size() >= block &&
      content.substr(content.size() - block, kUpdateKeyBlockMarker.size()) ==
          kUpdateKeyBlockMarker) {
    content.remove_suffix(block);
  }
  // Requiring '{' first stops a signed program from being accepted as a manifest.
  if (content.empty() || content.front() != '{') {
    return {false, "the signed file is not a release manifest", {}};
  }
  return {true, {}, std::string(content)};
}

}  // namespace varnock::platform
