#include <windows.h>
// after windows.h, which they need
#include <bcrypt.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <winver.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/digest.h"
#include "platform/update_signature.h"
#include "platform/windows/wide.h"

// Authenticode, checked twice. The system's trust service (WinVerifyTrust) judges the signature
// as Windows would; then this file checks on its own, from the bytes it read, everything that
// makes the download the publisher's: one signer, whose certificate is the pinned one, whose
// signature verifies over the signed attributes, whose message digest covers the signed content,
// and whose content holds the SHA-256 image hash of exactly these bytes. The second pass is what
// stands where the trust service is weaker than Windows' own (Wine checks no chain).
//
// A publisher's own, self-issued certificate: on Windows the trust service then answers
// CERT_E_UNTRUSTEDROOT (or CERT_E_CHAINING for a private CA) after it has checked the digest and
// the signature. Those two answers are accepted, and the pin alone vouches for the signer: the
// pin names the one certificate, fixed into the program that is already running, which is a
// narrower promise than any chain to a public root could make, and every other part of the
// signature is still checked below. Every other refusal of the trust service (no signature,
// altered content, expired, revoked or explicitly distrusted certificate) stands.

namespace varnock::platform {
namespace {

using Digest = std::array<unsigned char, 32>;

constexpr std::string_view kSha256Oid = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kMessageDigestOid = "1.2.840.113549.1.9.4";
constexpr std::string_view kIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr std::string_view kDataOid = "1.2.840.113549.1.7.1";
// DER of the SHA-256 algorithm identifier's object identifier (tag, length, value).
constexpr unsigned char kSha256OidDer[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                           0x65, 0x03, 0x04, 0x02, 0x01};
constexpr unsigned char kPeImageDataOidDer[] = {0x06, 0x0a, 0x2b, 0x06, 0x01, 0x04,
                                                0x01, 0x82, 0x37, 0x02, 0x01, 0x0f};
constexpr uint64_t kMaxDownloadSize = 1ull << 30;

SignatureCheck fail(std::string why) { return {false, std::move(why), {}}; }

std::optional<Digest> parse_pin(const std::string& hex) {
  if (hex.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
  };
  Digest pin{};
  for (size_t i = 0; i < pin.size(); ++i) {
    const int hi = digit(hex[2 * i]);
    const int lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    pin[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return pin;
}

// SHA-256 over several pieces, through BCrypt.
class Sha256 {
 public:
  Sha256() {
    if (BCryptOpenAlgorithmProvider(&alg_, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0 ||
        BCryptCreateHash(alg_, &hash_, nullptr, 0, nullptr, 0, 0) != 0) {
      ok_ = false;
    }
  }
  ~Sha256() {
    if (hash_ != nullptr) BCryptDestroyHash(hash_);
    if (alg_ != nullptr) BCryptCloseAlgorithmProvider(alg_, 0);
  }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(const unsigned char* data, size_t size) {
    while (ok_ && size > 0) {
      const ULONG piece = static_cast<ULONG>(size > 0x40000000 ? 0x40000000 : size);
      ok_ = BCryptHashData(hash_, const_cast<PUCHAR>(data), piece, 0) == 0;
      data += piece;
      size -= piece;
    }
  }
  std::optional<Digest> finish() {
    Digest d{};
    if (!ok_ || BCryptFinishHash(hash_, d.data(), static_cast<ULONG>(d.size()), 0) != 0) {
      return std::nullopt;
    }
    return d;
  }

 private:
  BCRYPT_ALG_HANDLE alg_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  bool ok_ = true;
};

std::optional<Digest> sha256(const unsigned char* data, size_t size) {
  Sha256 h;
  h.add(data, size);
  return h.finish();
}

// A few DER elements read in turn from a span of bytes.
struct DerReader {
  const unsigned char* p;
  size_t n;

  struct Element {
    unsigned char tag = 0;
    const unsigned char* whole = nullptr;  // tag, length and value
    size_t whole_size = 0;
    const unsigned char* value = nullptr;
    size_t size = 0;
  };

  std::optional<Element> next() {
    if (n < 2) return std::nullopt;
    Element e;
    e.tag = p[0];
    e.whole = p;
    size_t len = p[1];
    size_t header = 2;
    if (len & 0x80) {
      const size_t count = len & 0x7f;
      if (count == 0 || count > 4 || n < 2 + count) return std::nullopt;
      len = 0;
      for (size_t i = 0; i < count; ++i) len = (len << 8) | p[2 + i];
      header += count;
    }
    if (len > n - header) return std::nullopt;
    e.value = p + header;
    e.size = len;
    e.whole_size = header + len;
    p += e.whole_size;
    n -= e.whole_size;
    return e;
  }
};

uint32_t read_u32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);  // PE fields are little-endian, as is every Windows CPU
  return v;
}
uint16_t read_u16(const std::string& b, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// Where the Authenticode hash skips bytes, and where the signature sits.
struct PeLayout {
  size_t checksum_at = 0;
  size_t cert_entry_at = 0;  // the certificate table's data-directory entry
  size_t table_at = 0;
  size_t table_size = 0;
};

std::optional<PeLayout> pe_layout(const std::string& b) {
  if (b.size() < 0x40 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  const size_t pe = read_u32(b, 0x3c);
  if (pe > b.size() || b.size() - pe < 24 || std::memcmp(b.data() + pe, "PE\0\0", 4) != 0) {
    return std::nullopt;
  }
  const size_t optional_size = read_u16(b, pe + 20);
  const size_t opt = pe + 24;
  if (b.size() - opt < optional_size || optional_size < 2) return std::nullopt;
  const uint16_t magic = read_u16(b, opt);
  size_t count_at = 0;
  if (magic == 0x10b) {
    count_at = opt + 92;
  } else if (magic == 0x20b) {
    count_at = opt + 108;
  } else {
    return std::nullopt;
  }
  const size_t dirs_at = count_at + 4;
  if (dirs_at + 5 * 8 > opt + optional_size || read_u32(b, count_at) < 5) return std::nullopt;
  PeLayout layout;
  layout.checksum_at = opt + 64;
  layout.cert_entry_at = dirs_at + 4 * 8;
  layout.table_at = read_u32(b, layout.cert_entry_at);
  layout.table_size = read_u32(b, layout.cert_entry_at + 4);
  return layout;
}

// The Authenticode image hash: every byte before the certificate table except the checksum and
// the certificate table's directory entry.
std::optional<Digest> image_hash(const std::string& b, const PeLayout& l) {
  const auto* u = reinterpret_cast<const unsigned char*>(b.data());
  Sha256 h;
  h.add(u, l.checksum_at);
  h.add(u + l.checksum_at + 4, l.cert_entry_at - (l.checksum_at + 4));
  h.add(u + l.cert_entry_at + 8, l.table_at - (l.cert_entry_at + 8));
  return h.finish();
}

std::optional<std::string> read_whole(HANDLE file) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart < 0 ||
      static_cast<uint64_t>(size.QuadPart) > kMaxDownloadSize) {
    return std::nullopt;
  }
  std::string bytes(static_cast<size_t>(size.QuadPart), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 24));
    if (!ReadFile(file, bytes.data() + done, want, &got, nullptr) || got == 0) return std::nullopt;
    done += got;
  }
  return bytes;
}

// What the system's trust service says; nullopt when it accepts (or only misses a root it
// trusts, see the top of this file).
std::optional<std::string> trust_service_refusal(const std::wstring& path, HANDLE file) {
  WINTRUST_FILE_INFO file_info{};
  file_info.cbStruct = sizeof file_info;
  file_info.pcwszFilePath = path.c_str();
  file_info.hFile = file;
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  // The pin decides who the signer is; an offline workstation must not stall on revocation lists.
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file_info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

  switch (static_cast<HRESULT>(status)) {
    case ERROR_SUCCESS:
    case CERT_E_UNTRUSTEDROOT:
    case CERT_E_CHAINING:
      return std::nullopt;
    case TRUST_E_NOSIGNATURE:
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
    case TRUST_E_PROVIDER_UNKNOWN:
      return "the download is not signed";
    case TRUST_E_BAD_DIGEST:
      return "the download was altered after it was signed";
    case TRUST_E_CERT_SIGNATURE:
    case NTE_BAD_SIGNATURE:
      return "the signature does not verify against the signer's certificate";
    case CERT_E_EXPIRED:
      return "the signer's certificate has expired";
    case CERT_E_REVOKED:
      return "the signer's certificate has been revoked";
    case TRUST_E_EXPLICIT_DISTRUST:
      return "the signer's certificate is distrusted on this computer";
    default: {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      return std::string("the system's trust service refused the signature (") + code + ")";
    }
  }
}

struct MessageHandles {
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  PCCERT_CONTEXT signer = nullptr;
  ~MessageHandles() {
    if (signer != nullptr) CertFreeCertificateContext(signer);
    if (msg != nullptr) CryptMsgClose(msg);
    if (store != nullptr) CertCloseStore(store, 0);
  }
};

std::optional<std::string> message_param(HCRYPTMSG msg, DWORD type, DWORD index) {
  DWORD size = 0;
  if (!CryptMsgGetParam(msg, type, index, nullptr, &size)) return std::nullopt;
  std::string out(size, '\0');
  if (!CryptMsgGetParam(msg, type, index, out.data(), &size)) return std::nullopt;
  out.resize(size);
  return out;
}

bool same_bytes(const unsigned char* a, size_t a_size, const Digest& d) {
  return a_size == d.size() && std::memcmp(a, d.data(), d.size()) == 0;
}

// The certificate table lies outside every hash: beyond the signature itself only the zero
// padding to a multiple of 8 bytes may follow, or the installed file could differ from the signed
// one while the signature still verifies. What else the table holds, when anything; nothing for a
// table this cannot read (the checks after it refuse that).
std::optional<std::string> table_leftover(const std::string& bytes, const PeLayout& l) {
  if (l.table_at == 0 || l.table_at > bytes.size() || bytes.size() - l.table_at != l.table_size ||
      l.table_size < 8) {
    return std::nullopt;
  }
  const uint32_t entry_size = read_u32(bytes, l.table_at);
  if (entry_size < 8 || entry_size > l.table_size) return std::nullopt;
  DerReader table{reinterpret_cast<const unsigned char*>(bytes.data() + l.table_at + 8),
                  entry_size - 8};
  const auto pkcs7 = table.next();
  if (!pkcs7) return std::nullopt;
  const size_t used = 8 + pkcs7->whole_size;
  const size_t rest = l.table_size - used;
  const bool zeros = std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(l.table_at + used),
                                 bytes.end(), [](char c) { return c == '\0'; });
  if (zeros && rest < 8) return std::nullopt;
  return "the download's signature table holds " + std::to_string(rest) +
         " bytes besides the signature";
}

// The one signer of a PKCS#7 signed-data message in `blob`, held to the pin: the message holds
// `inner_oid` content, has exactly one signer, whose certificate is the pinned one, which signs
// with SHA-256, and whose signature verifies. `what` names the file in the messages ("download",
// "manifest"); `bad_signature` is the message for a signature that does not verify. Fills
// `handles` and `signer_info` (a CMSG_SIGNER_INFO) for the caller's own checks; the reason on
// failure.
std::optional<std::string> check_one_signer(CRYPT_DATA_BLOB& blob, const Digest& pin,
                                            std::string_view inner_oid, const std::string& what,
                                            const std::string& bad_signature, MessageHandles& h,
                                            std::string& signer_info) {
  DWORD encoding = 0, content_type = 0, format = 0;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content_type, &format,
                        &h.store, &h.msg, nullptr)) {
    return what == "manifest" ? "the manifest is not signed"
                              : "the " + what + "'s signature cannot be read";
  }
  const auto inner_type = message_param(h.msg, CMSG_INNER_CONTENT_TYPE_PARAM, 0);
  if (!inner_type || std::string_view(inner_type->c_str()) != inner_oid) {
    return what == "manifest" ? "the manifest's signature does not hold a manifest"
                              : "the " + what + "'s signature is not a code signature";
  }
  DWORD signers = 0;
  DWORD size = sizeof signers;
  if (!CryptMsgGetParam(h.msg, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size) || signers != 1) {
    return "the " + what + "'s signature does not have exactly one signer";
  }
  const auto cert_info = message_param(h.msg, CMSG_SIGNER_CERT_INFO_PARAM, 0);
  if (!cert_info) return "the " + what + "'s signature names no signer";
  h.signer =
      CertFindCertificateInStore(h.store, encoding, 0, CERT_FIND_SUBJECT_CERT,
                                 reinterpret_cast<const CERT_INFO*>(cert_info->data()), nullptr);
  if (h.signer == nullptr) {
    return std::string("the signer's certificate is missing from the signature");
  }
  const auto thumbprint = sha256(h.signer->pbCertEncoded, h.signer->cbCertEncoded);
  if (!thumbprint) return std::string("the signer's certificate cannot be hashed");
  if (*thumbprint != pin) {
    return "the " + what + " is signed by another publisher (certificate " +
           lower_hex(*thumbprint) + ")";
  }
  auto raw = message_param(h.msg, CMSG_SIGNER_INFO_PARAM, 0);
  if (!raw) return "the " + what + "'s signature cannot be read";
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(raw->data());
  if (signer->HashAlgorithm.pszObjId == nullptr ||
      std::string_view(signer->HashAlgorithm.pszObjId) != kSha256Oid) {
    return "the " + what + "'s signature does not use SHA-256";
  }
  if (!CryptMsgControl(h.msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, h.signer->pCertInfo)) {
    return bad_signature;
  }
  signer_info = std::move(*raw);
  return std::nullopt;
}

// The message digest that the signer's attributes state, as a DER octet string's value; nothing
// when there is not exactly one.
std::optional<std::pair<const unsigned char*, size_t>> stated_message_digest(
    const CMSG_SIGNER_INFO& signer) {
  const CRYPT_ATTRIBUTE* digest_attr = nullptr;
  for (DWORD i = 0; i < signer.AuthAttrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = signer.AuthAttrs.rgAttr[i];
    if (a.pszObjId != nullptr && std::string_view(a.pszObjId) == kMessageDigestOid) {
      digest_attr = &a;
    }
  }
  if (digest_attr == nullptr || digest_attr->cValue != 1) return std::nullopt;
  DerReader stated{digest_attr->rgValue[0].pbData, digest_attr->rgValue[0].cbData};
  const auto value = stated.next();
  if (!value || value->tag != 0x04) return std::nullopt;
  return std::make_pair(value->value, value->size);
}

// The independent check of the embedded signature (see the top of this file).
SignatureCheck check_embedded_signature(const std::string& bytes, const Digest& pin) {
  const std::optional<PeLayout> layout = pe_layout(bytes);
  if (!layout) return fail("the download is not a Windows program");
  if (layout->table_at == 0 || layout->table_size == 0) return fail("the download is not signed");
  // The table must sit after the checked headers and end the file: bytes behind it would be
  // covered by no hash.
  if (layout->table_at < layout->cert_entry_at + 8 || layout->table_at > bytes.size() ||
      bytes.size() - layout->table_at != layout->table_size || layout->table_size < 8) {
    return fail("the download's signature table is malformed");
  }
  const uint32_t entry_size = read_u32(bytes, layout->table_at);
  const uint16_t entry_type = read_u16(bytes, layout->table_at + 6);
  if (entry_size < 8 || entry_size > layout->table_size || entry_type != 2) {
    return fail("the download's signature table is malformed");
  }
  if (const auto refusal = table_leftover(bytes, *layout)) return fail(*refusal);

  CRYPT_DATA_BLOB blob{};
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data() + layout->table_at + 8));
  blob.cbData = entry_size - 8;
  MessageHandles h;
  std::string signer_raw;
  if (const auto refusal = check_one_signer(
          blob, pin, kIndirectDataOid, "download",
          "the signature does not verify against the signer's certificate", h, signer_raw)) {
    return fail(*refusal);
  }
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(signer_raw.data());

  // The signed attributes' message digest must be that of the signed content (its DER value,
  // without tag and length), and the content must carry the image hash of these bytes.
  const auto stated_digest = stated_message_digest(*signer);
  if (!stated_digest) return fail("the download's signature has no message digest");
  const auto content = message_param(h.msg, CMSG_CONTENT_PARAM, 0);
  if (!content) return fail("the download's signature has no signed content");
  DerReader whole{reinterpret_cast<const unsigned char*>(content->data()), content->size()};
  const auto indirect = whole.next();
  if (!indirect || indirect->tag != 0x30 || whole.n != 0) {
    return fail("the download's signed content is malformed");
  }
  const auto content_digest = sha256(indirect->value, indirect->size);
  if (!content_digest ||
      !same_bytes(stated_digest->first, stated_digest->second, *content_digest)) {
    return fail("the download's signed content does not match its signature");
  }

  // SpcIndirectDataContent: { { type, value }, DigestInfo { { algorithm, params }, digest } }
  DerReader fields{indirect->value, indirect->size};
  const auto type_and_value = fields.next();
  const auto digest_info = fields.next();
  if (!type_and_value || type_and_value->tag != 0x30 || !digest_info || digest_info->tag != 0x30) {
    return fail("the download's signed content is malformed");
  }
  DerReader type_fields{type_and_value->value, type_and_value->size};
  const auto type = type_fields.next();
  if (!type || type->whole_size != sizeof kPeImageDataOidDer ||
      std::memcmp(type->whole, kPeImageDataOidDer, sizeof kPeImageDataOidDer) != 0) {
    return fail("the download's signature is not for a Windows program");
  }
  DerReader info{digest_info->value, digest_info->size};
  const auto algorithm = info.next();
  const auto image_digest = info.next();
  if (!algorithm || algorithm->tag != 0x30 || !image_digest || image_digest->tag != 0x04) {
    return fail("the download's signed content is malformed");
  }
  DerReader algorithm_fields{algorithm->value, algorithm->size};
  const auto algorithm_oid = algorithm_fields.next();
  if (!algorithm_oid || algorithm_oid->whole_size != sizeof kSha256OidDer ||
      std::memcmp(algorithm_oid->whole, kSha256OidDer, sizeof kSha256OidDer) != 0) {
    return fail("the download's signature does not use SHA-256");
  }
  const auto actual = image_hash(bytes, *layout);
  if (!actual || !same_bytes(image_digest->value, image_digest->size, *actual)) {
    return fail("the download was altered after it was signed");
  }
  return {true, {}, {}};
}

struct FileHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~FileHandle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

// The program's name (its original file name without ".exe", lower case) and its file version
// ("major.minor.patch") from the version resource of the file at `path`.
std::optional<ProgramIdentity> version_resource_identity(const std::wstring& path,
                                                         std::string& why) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) {
    why = "it has no version resource";
    return std::nullopt;
  }
  std::string block(size, '\0');
  if (!GetFileVersionInfoW(path.c_str(), 0, size, block.data())) {
    why = "its version resource cannot be read";
    return std::nullopt;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size) ||
      fixed == nullptr || fixed_size < sizeof(VS_FIXEDFILEINFO) ||
      fixed->dwSignature != VS_FFI_SIGNATURE) {
    why = "its version resource holds no file version";
    return std::nullopt;
  }
  struct Translation {
    WORD language, code_page;
  };
  Translation* translations = nullptr;
  UINT translations_size = 0;
  std::wstring name;
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                     reinterpret_cast<void**>(&translations), &translations_size) &&
      translations != nullptr && translations_size >= sizeof(Translation)) {
    std::wstring key = L"\\StringFileInfo\\";
    for (const unsigned word : {translations[0].language, translations[0].code_page}) {
      for (int shift = 12; shift >= 0; shift -= 4) key += L"0123456789abcdef"[(word >> shift) & 15];
    }
    key += L"\\OriginalFilename";
    wchar_t* value = nullptr;
    UINT length = 0;
    if (VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) &&
        value != nullptr && length > 0) {
      name.assign(value, wcsnlen(value, length));
    }
  }
  std::string program = narrow(name);
  for (char& c : program) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (program.size() > 4 && program.compare(program.size() - 4, 4, ".exe") == 0) {
    program.resize(program.size() - 4);
  }
  if (program.empty()) {
    why = "its version resource names no original file";
    return std::nullopt;
  }
  ProgramIdentity identity;
  identity.program = program;
  identity.version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                     std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                     std::to_string(HIWORD(fixed->dwFileVersionLS));
  return identity;
}

}  // namespace

SignatureCheck verify_update_signature(const std::string& path, const std::string& publisher) {
  if (publisher.empty()) return fail("this build has no publisher identity");
  const std::optional<Digest> pin = parse_pin(publisher);
  if (!pin) return fail("the publisher pin of this build is malformed");

  // Held open without write sharing, so that what the trust service reads and what is checked
  // here are the same bytes.
  const std::wstring wide_path = widen(path);
  FileHandle file;
  file.h = CreateFileW(wide_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.h == INVALID_HANDLE_VALUE) return fail("cannot open the download");
  const std::optional<std::string> bytes = read_whole(file.h);
  if (!bytes) return fail("cannot read the download");
  SetFilePointer(file.h, 0, nullptr, FILE_BEGIN);

  // The trust service calls a file with bytes behind its signature "not signed"; say what it is.
  if (const auto layout = pe_layout(*bytes);
      layout && layout->table_at != 0 && layout->table_size != 0 &&
      layout->table_at <= bytes->size() && bytes->size() - layout->table_at > layout->table_size) {
    return fail("the download has " +
                std::to_string(bytes->size() - layout->table_at - layout->table_size) +
                " bytes appended after its signature");
  }
  if (const auto layout = pe_layout(*bytes)) {
    if (const auto refusal = table_leftover(*bytes, *layout)) return fail(*refusal);
  }
  if (const auto refusal = trust_service_refusal(wide_path, file.h)) return fail(*refusal);
  SignatureCheck check = check_embedded_signature(*bytes, *pin);
  if (!check.ok) return check;
  // Still held without write sharing: the version resource read here is that of the bytes just
  // verified.
  std::string why;
  const std::optional<ProgramIdentity> identity = version_resource_identity(wide_path, why);
  if (!identity) return fail("the signed download does not say which program it is: " + why);
  check.identity = *identity;
  return check;
}

SignedManifest open_signed_manifest(std::string_view bytes, const std::string& publisher) {
  const auto refuse = [](std::string why) { return SignedManifest{false, std::move(why), {}}; };
  if (publisher.empty()) return refuse("this build has no publisher identity");
  const std::optional<Digest> pin = parse_pin(publisher);
  if (!pin) return refuse("the publisher pin of this build is malformed");
  if (bytes.empty() || bytes.size() > (1u << 24)) return refuse("the manifest is not signed");

  CRYPT_DATA_BLOB blob{};
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  blob.cbData = static_cast<DWORD>(bytes.size());
  MessageHandles h;
  std::string signer_raw;
  if (const auto refusal =
          check_one_signer(blob, *pin, kDataOid, "manifest",
                           "the manifest was altered after it was signed", h, signer_raw)) {
    return refuse(*refusal);
  }
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(signer_raw.data());
  const auto content = message_param(h.msg, CMSG_CONTENT_PARAM, 0);
  if (!content) return refuse("the manifest's signature holds no content");
  // With signed attributes the signature covers them, and their message digest the content;
  // that link is checked here rather than trusted to the system's message code.
  if (signer->AuthAttrs.cAttr > 0) {
    const auto stated_digest = stated_message_digest(*signer);
    const auto content_digest =
        sha256(reinterpret_cast<const unsigned char*>(content->data()), content->size());
    if (!stated_digest || !content_digest ||
        !same_bytes(stated_digest->first, stated_digest->second, *content_digest)) {
      return refuse("the manifest was altered after it was signed");
    }
  }
  if (content->empty() || content->front() != '{') {
    return refuse("the signed file is not a release manifest");
  }
  return {true, {}, *content};
}

}  // namespace varnock::platform
