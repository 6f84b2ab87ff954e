/*
 * Builds and parses the build-identity record: build_info_record writes the marker, made by
 * joining its two parts at run time, followed by "program=<p>;version=<v>;". read_build_info finds
 * every copy of that marker in a byte blob and parses the two fields after it with field(), in
 * that order. Copies not followed by a valid record are skipped. The valid ones must all name the
 * same identity, or reading fails and the reason goes to *error.
 */
#include <string>

#include "platform/update_signature.h"

namespace varnock::platform {
namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
bool version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '-' || c == '+';
}

// "<key>=<value>;" at `at` with the value made of `allowed` characters (1 to 64 of them).
std::optional<std::string> field(std::string_view bytes, size_t& at, std::string_view key,
                                 bool (*allowed)(char)) {
  // The second substr runs only once the key has matched, so its start lies inside `bytes`.
  if (bytes.substr(at, key.size()) != key || bytes.substr(at + key.size(), 1) != "=") {
    return std::nullopt;
  }
  size_t end = at + key.size() + 1;
  const size_t start = end;
  while (end < bytes.size() && end - start <= 64 && allowed(bytes[end])) ++end;
  // The value must be non-empty and closed by a ';' inside `bytes`, so a record cut off at the end
  // of the data fails.
  if (end == start || end - start > 64 || end >= bytes.size() || bytes[end] != ';') {
    return std::nullopt;
  }
  // On success `at` moves past the ';' so the next field is read from there; on failure `at` is
  // left as it was.
  at = end + 1;
  return std::string(bytes.substr(start, end - start));
}

}  // namespace

std::string build_info_record(const ProgramIdentity& identity) {
  return std::string(kBuildInfoMarkerHead) + std::string(kBuildInfoMarkerTail) +
         "program=" + identity.program + ";version=" + identity.version + ";";
}

std::optional<ProgramIdentity> read_build_info(std::string_view bytes, std::string* error) {
  const std::string marker = std::string(kBuildInfoMarkerHead) + std::string(kBuildInfoMarkerTail);
  std::optional<ProgramIdentity> found;
  for (size_t pos = bytes.find(marker); pos != std::string_view::npos;
       pos = bytes.find(marker, pos + 1)) {
    size_t at = pos + marker.size();
    const auto program = field(bytes, at, "program", name_char);
    if (!program) continue;
    const auto version = field(bytes, at, "version", version_char);
    if (!version) continue;
    // Identical repeats of the record are accepted; a different one makes the whole read fail.
    if (found && (found->program != *program || found->version != *version)) {
      if (error) {
        *error = "it states two identities (" + found->program + " " + found->version + " and " +
                 *program + " " + *version + ")";
      }
      return std::nullopt;
    }
    found = ProgramIdentity{*program, *version};
  }
  if (!found && error) *error = "it states no program identity";
  return found;
}

}  // namespace varnock::platform
