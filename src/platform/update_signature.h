#pragma once
// Authenticity of an update download before it may replace the running program, and what the
// signature vouches for besides the bytes: which program the download is and which version.
// Linux: an Ed25519 signature over every byte before it, appended behind a fixed marker (as
// kernel modules carry theirs), checked against the publisher's public key; the program and its
// version come from the build-info record compiled into every program, inside the signed bytes.
// Windows: the Authenticode signature through the system's trust service, with the signer pinned
// to the publisher; the program and its version come from the version resource of the verified
// image. Thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace varnock::platform {

// The trailer of a signed file: <content>[<key block>]<signature: 64 bytes><marker>. The key
// block ("~Varnock signing key~" and the signer's 32-byte public key) is part of the signed
// content, so older programs verify such files as before; it lets the check tell "signed by
// another key" from "altered after signing".
inline constexpr std::string_view kUpdateSignatureMarker = "~Varnock signature appended~\n";
inline constexpr size_t kUpdateSignatureSize = 64;
inline constexpr std::string_view kUpdateKeyBlockMarker = "~Varnock signing key~";
inline constexpr size_t kUpdateKeySize = 32;

// The build-info record of a program: "<marker>program=<name>;version=<version>;". The marker is
// kept in two halves here so that code reading records never holds a whole one by accident.
inline constexpr std::string_view kBuildInfoMarkerHead = "VARNOCK-BUILD";
inline constexpr std::string_view kBuildInfoMarkerTail = "-INFO:";

struct ProgramIdentity {
  std::string program;  // "varnock", "varnock-agent", ...
  std::string version;  // "0.4.1"
};

// The record's text for `identity` (tests and tools build files with it).
std::string build_info_record(const ProgramIdentity& identity);

// The one identity that the build-info records in `bytes` state; nullopt when there is none, or
// when records disagree (`error` then says which).
std::optional<ProgramIdentity> read_build_info(std::string_view bytes,
                                               std::string* error = nullptr);

struct SignatureCheck {
  bool ok = false;
  std::string failure;       // why it failed, for the updater's log line
  ProgramIdentity identity;  // when ok: the program and version the signature vouches for
};

// Verifies the file at `path` against `publisher`: on Linux the publisher's raw Ed25519 public
// key as 64 hexadecimal digits; on Windows the pin of the signer's certificate. An empty
// `publisher` fails; so does a signed file that states no program identity.
SignatureCheck verify_update_signature(const std::string& path, const std::string& publisher);

// A release manifest's content once its signature is verified.
struct SignedManifest {
  bool ok = false;
  std::string failure;  // why it failed, for the updater's log line
  std::string content;  // when ok: the manifest's JSON, without the signature
};

// Opens a signed release manifest against `publisher` (as verify_update_signature takes it).
// Linux: the JSON followed by the key block, signature and marker that `varnock-sign --manifest`
// appends. Windows: a PKCS#7 signed-data message (DER) that holds the JSON, signed with SHA-256
// by the pinned certificate (`openssl smime -sign -nodetach -binary -outform DER -md sha256`).
// Content that is not a JSON object's text ("{" first) fails, so that no signed program can be
// passed off as a manifest.
SignedManifest open_signed_manifest(std::string_view bytes, const std::string& publisher);

}  // namespace varnock::platform
