#pragma once
// The signed release manifest: what one release of the installation is, for one platform. It
// names the version, the day it stops being offered, and each program's file with its size and
// SHA-256, so that the updater knows before downloading anything whether a release is newer,
// current and whole, and can refuse any byte it does not list. Its signature is checked in the
// platform layer (open_signed_manifest); this module reads and judges the content. Thread-safe.
//
//   {"program": "varnock", "version": "0.5.0", "platform": "linux-x86_64",
//    "expires": "2027-01-16T00:00:00Z",
//    "assets": [{"program": "varnock", "name": "varnock-linux-x86_64",
//                "size": 9876543, "sha256": "<64 lower-case hex digits>"}, ...]}
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"

namespace varnock {

// The programs of an installation, all renewed together by an update; the tray comes first.
inline constexpr std::array<const char*, 4> kInstalledPrograms = {
    "varnock", "varnock-agent", "varnock-forwarder", "varnock-settings"};

// "linux-x86_64" or "windows-x64": the platform this build installs.
std::string update_platform();
// The signed manifest's file name in a release: "varnock-release-<platform>.manifest".
std::string release_manifest_name();
// The file name a program has in the installation folder: "varnock-agent" or "varnock-agent.exe".
std::string installed_file_name(std::string_view program);

struct ManifestAsset {
  std::string program;  // one of kInstalledPrograms
  std::string name;     // the file name in the release, beside the manifest
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct ReleaseManifest {
  std::string program;
  std::string version;
  std::string platform;
  std::string expires;  // as written, for messages
  TimePoint expires_at{};
  std::vector<ManifestAsset> assets;

  // The asset of `program`, when listed.
  const ManifestAsset* asset_of(std::string_view program) const;
};

// Reads a manifest's JSON. Throws std::runtime_error saying what is wrong when it is not a
// manifest: not UTF-8 JSON, a member missing or of another type, an expiry that is not a UTC time
// "YYYY-MM-DDTHH:MM:SSZ", an asset name that is not a plain file name (letters, digits, ".", "-",
// "_", not starting with "."), a digest that is not 64 hex digits, or a program listed twice.
ReleaseManifest read_release_manifest(std::string_view json);

// Why the installation must not take this release, or nothing when it may: another program or
// platform, a version not newer than `running_version`, expired at `now`, a program of the
// installation missing, or a size outside what a program can be.
std::optional<std::string> manifest_refusal(const ReleaseManifest& manifest,
                                            std::string_view running_version, TimePoint now);

}  // namespace varnock
