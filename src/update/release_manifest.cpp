/*
 * Reads a release manifest's JSON into a ReleaseManifest, checking each member's presence, type
 * and form, and separately judges whether a read manifest may be installed. read_release_manifest
 * throws std::runtime_error with a message naming the offending member, while manifest_refusal
 * returns its reason as a string and nothing when the release is acceptable. Text taken from the
 * manifest reaches messages only through shown or cut_outside_text. The helpers above the public
 * functions look up members, check file names and digests and parse the expiry.
 */
#include "update/release_manifest.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "core/json_text.h"
#include "core/text.h"
#include "core/times.h"
#include "platform/platform.h"
#include "update/update_apply.h"
#include "update/update_check.h"

namespace varnock {
namespace {

using nlohmann::json;

// Returns the member under `key`; `what` names the holder in the message, as in "the manifest has
// no \"assets\"".
const json& member(const json& object, const char* key, const std::string& what) {
  if (!object.is_object()) throw std::runtime_error(what + " is not a JSON object");
  const auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error(what + " has no \"" + key + "\"");
  return *it;
}

// Like member, but also requires the value to be a JSON string.
std::string text(const json& object, const char* key, const std::string& what) {
  const json& value = member(object, key, what);
  if (!value.is_string()) throw std::runtime_error(what + "'s \"" + key + "\" is not a string");
  return value.get<std::string>();
}

// A name from the manifest fit for a message, whole: control characters (a NUL included, which
// would end the line for many readers) and backslashes escaped as \xNN and \\.
std::string shown(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL become \xNN, so a NUL shows as "\x00"; bytes from 0x80 up pass
    // unchanged, keeping UTF-8 text readable.
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      // Five bytes hold the four characters "\xNN" plus the terminator.
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else if (c == '\\') {
      // Doubling real backslashes keeps a literal "\x00" in a name distinct from an escaped NUL.
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return cut_outside_text(out);
}

// Accepts 1 to 128 ASCII letters, digits, ".", "-" and "_", not starting with ".": no "/" or "\\"
// can appear, and ".." or hidden names fail on their first character.
bool plain_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Exactly 64 characters of 0-9 and a-f; a digest in upper-case hex is refused.
bool lower_hex_digest(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<TimePoint> parse_utc(const std::string& value) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char zone = 0;
  int used = 0;
  // All of it must hold: 20 characters, seven fields filled, %n reporting all 20 consumed and a
  // final 'Z'. So "2027-01-16" fails on length and "+01:00" on length and zone, and the calendar
  // check refuses a date such as 2027-02-30.
  if (value.size() != 20 ||
      std::sscanf(value.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &y, &mo, &d, &h, &mi, &s, &zone,
                  &used) != 7 ||
      used != 20 || zone != 'Z' || !is_valid_date_time(y, mo, d, h, mi, s)) {
    return std::nullopt;
  }
  // sys_days counts days from the Unix epoch; hours, minutes and seconds are then added in UTC.
  const std::chrono::sys_days day{std::chrono::year{y} / std::chrono::month{unsigned(mo)} /
                                  std::chrono::day{unsigned(d)}};
  return TimePoint{day} + std::chrono::hours{h} + std::chrono::minutes{mi} +
         std::chrono::seconds{s};
}

}  // namespace

std::string update_platform() { return platform::windows_host() ? "windows-x64" : "linux-x86_64"; }

std::string release_manifest_name() { return "varnock-release-" + update_platform() + ".manifest"; }

// On Windows "varnock-agent" becomes "varnock-agent.exe"; elsewhere the name is unchanged.
std::string installed_file_name(std::string_view program) {
  return std::string(program) + (platform::windows_host() ? ".exe" : "");
}

// A linear search returning the first asset whose program matches; the pointer stays valid only
// while `assets` is unchanged.
const ManifestAsset* ReleaseManifest::asset_of(std::string_view name) const {
  for (const ManifestAsset& asset : assets) {
    if (asset.program == name) return &asset;
  }
  return nullptr;
}

ReleaseManifest read_release_manifest(std::string_view content) {
  if (!is_valid_utf8(std::string(content))) throw std::runtime_error("the manifest is not UTF-8");
  json parsed;
  try {
    // A syntax error arrives as json::exception and a key repeated in one object as runtime_error,
    // so each gets its own message.
    parsed = parse_json_unique_keys(content);
  } catch (const json::exception& e) {
    throw std::runtime_error("the manifest is not JSON: " + json_error_text(e.what()));
  } catch (const std::runtime_error& e) {
    // Which of two values would count is the reader's guess, not the publisher's word.
    throw std::runtime_error(std::string("the manifest is ambiguous: ") + e.what());
  }
  // Nesting beyond 8 levels is refused once the text has parsed.
  if (json_nests_deeper_than(parsed, 8)) throw std::runtime_error("the manifest nests too deeply");
  ReleaseManifest manifest;
  manifest.program = text(parsed, "program", "the manifest");
  manifest.version = text(parsed, "version", "the manifest");
  manifest.platform = text(parsed, "platform", "the manifest");
  // The expiry text is kept as written for messages; expires_at holds its parsed time.
  manifest.expires = text(parsed, "expires", "the manifest");
  const auto expires_at = parse_utc(manifest.expires);
  if (!expires_at) {
    throw std::runtime_error("the manifest's expiry \"" + cut_outside_text(manifest.expires) +
                             "\" is not a UTC time such as 2027-01-31T00:00:00Z");
  }
  manifest.expires_at = *expires_at;
  const json& assets = member(parsed, "assets", "the manifest");
  if (!assets.is_array()) throw std::runtime_error("the manifest's assets are not a JSON array");
  std::set<std::string> programs;
  for (const json& entry : assets) {
    ManifestAsset asset;
    asset.program = text(entry, "program", "an asset");
    // Until the name is read, messages name the asset by its program; from the next line on, by
    // its file name.
    asset.name = text(entry, "name", "the asset of " + shown(asset.program));
    const std::string what = "the asset " + shown(asset.name);
    if (!plain_file_name(asset.name)) throw std::runtime_error(what + " is not a plain file name");
    const json& size = member(entry, "size", what);
    // Only a non-negative integer passes: "-1" parses as signed and "2.5e5" as floating point.
    if (!size.is_number_unsigned()) {
      throw std::runtime_error(what + "'s size is not a whole number of bytes");
    }
    asset.size = size.get<uint64_t>();
    asset.sha256 = text(entry, "sha256", what);
    if (!lower_hex_digest(asset.sha256)) {
      throw std::runtime_error(what + "'s sha256 is not 64 lower-case hex digits");
    }
    // A repeated program is detected only after its fields are checked. Programs outside
    // kInstalledPrograms are accepted here.
    if (!programs.insert(asset.program).second) {
      throw std::runtime_error("the manifest lists " + shown(asset.program) + " twice");
    }
    manifest.assets.push_back(std::move(asset));
  }
  return manifest;
}

// Checks run in a fixed order and the first failure is the reason returned: program, platform,
// version, expiry, then each installed program's asset.
std::optional<std::string> manifest_refusal(const ReleaseManifest& manifest,
                                            std::string_view running_version, TimePoint now) {
  if (manifest.program != kUpdateProgram) {
    return "the manifest is for " + cut_outside_text(manifest.program) + ", not " + kUpdateProgram;
  }
  if (manifest.platform != update_platform()) {
    return "the manifest is for " + cut_outside_text(manifest.platform) + ", not " +
           update_platform();
  }
  // Only a strictly newer version passes, so a release equal to the running one is refused.
  if (!(version_tuple(manifest.version) > version_tuple(running_version))) {
    return "the manifest is for version " + cut_outside_text(manifest.version) +
           ", not newer than " + std::string(running_version);
  }
  // The expiry is exclusive: at exactly expires_at the manifest has already expired.
  if (now >= manifest.expires_at) return "the manifest expired at " + manifest.expires;
  for (const char* program : kInstalledPrograms) {
    const ManifestAsset* asset = manifest.asset_of(program);
    if (asset == nullptr) return std::string("the manifest lists no ") + program;
    // Both bounds are inclusive: a size of kUpdateMinSize passes and one byte less is refused.
    if (asset->size < kUpdateMinSize || asset->size > kUpdateMaxDownloadBytes) {
      return "the manifest lists " + asset->name + " at " + std::to_string(asset->size) +
             " bytes, outside what a program can be";
    }
  }
  return std::nullopt;
}

}  // namespace varnock
