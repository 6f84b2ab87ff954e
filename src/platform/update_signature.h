#pragma once
// Authenticity of an update download before it may replace the running program. Linux: an
// Ed25519 signature over every byte before it, appended behind a fixed marker (as kernel modules
// carry theirs), checked against the publisher's public key. Windows: the Authenticode signature
// through the system's trust service, with the signer pinned to the publisher. Thread-safe.
#include <string>
#include <string_view>

namespace varnock::platform {

// The trailer of a signed file: <content><signature: 64 bytes><marker>.
inline constexpr std::string_view UPDATE_SIGNATURE_MARKER = "~Varnock signature appended~\n";
inline constexpr size_t UPDATE_SIGNATURE_SIZE = 64;

struct SignatureCheck {
  bool ok = false;
  std::string failure;  // why it failed, for the updater's log line
};

// Verifies the file at `path` against `publisher`: on Linux the publisher's raw Ed25519 public
// key as 64 hexadecimal digits; on Windows the pin of the signer's certificate. An empty
// `publisher` fails.
SignatureCheck verify_update_signature(const std::string& path, const std::string& publisher);

}  // namespace varnock::platform
