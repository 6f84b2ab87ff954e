#pragma once
// Test release material: throwaway Ed25519 keys for tests of update signatures (never a key that
// a release uses), and the text of release manifests.
#include <string>
#include <vector>

namespace varnock::test {

// Writes a fresh Ed25519 private key in PEM form to `path`; throws std::runtime_error on failure.
void write_test_signing_key(const std::string& path);

// One file of a release: the program it is, its name in the release and its bytes.
struct ReleaseFile {
  std::string program;
  std::string name;
  std::string bytes;
};

// A release manifest's JSON for `files` (each listed with the size and SHA-256 of its bytes), as
// scripts/release writes it; unsigned.
std::string release_manifest_json(const std::string& version, const std::string& platform,
                                  const std::string& expires,
                                  const std::vector<ReleaseFile>& files);

// Midnight UTC `days` from today, as a manifest's expiry: "2027-01-16T00:00:00Z".
std::string utc_days_from_now(int days);

}  // namespace varnock::test
