#pragma once
// Release signing for self-updates on Linux: appends the signer's public key and an Ed25519
// signature over the whole file and that key, followed by the fixed marker, so that the updater
// can verify the file against the publisher's public key fixed in the build. Only Varnock
// programs are signed: the file must carry a build-info record (program and version), which the
// signature then vouches for. Errors are returned as text (empty on success).
#include <string>

namespace varnock::sign {

// Signs the file at `input` with the Ed25519 private key in the PEM file `key_path` and writes
// the signed file to `output` (which may be `input`). A file that already carries a signature,
// or no build-info record, is refused.
std::string sign_file(const std::string& input, const std::string& key_path,
                      const std::string& output);

// Signs a release manifest the same way. The file must be a manifest's JSON text (a "{" first,
// so that it can never pass for a program, nor a program for it).
std::string sign_manifest(const std::string& input, const std::string& key_path,
                          const std::string& output);

// The raw public key of the PEM file `key_path` (private or public Ed25519 key) as 64 lower-case
// hexadecimal digits, the form the build takes as its publisher key; `error` tells why on failure.
std::string public_key_hex(const std::string& key_path, std::string& error);

}  // namespace varnock::sign
