#pragma once
// Throwaway Ed25519 keys for tests of update signatures; never a key that a release uses.
#include <string>

namespace varnock::test {

// Writes a fresh Ed25519 private key in PEM form to `path`; throws std::runtime_error on failure.
void write_test_signing_key(const std::string& path);

}  // namespace varnock::test
