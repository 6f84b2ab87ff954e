#include "tray/config_watch.h"

#include <exception>
#include <string>
#include <utility>

#include "agent/config.h"
#include "core/text.h"
#include "platform/digest.h"

namespace varnock {

ConfigWatch::ConfigWatch(std::string config_path) : path_(std::move(config_path)) {}

ConfigWatch::Look ConfigWatch::look() const {
  Look l;
  l.fingerprint = platform::file_fingerprint(path_);
  if (!l.fingerprint) return l;
  const WholeFile file = read_whole_file(path_);
  if (file.ok()) {
    l.digest = sha256_hex(file.bytes);
  } else if (file.byte_order_mark) {
    // The reader keeps no bytes of such a file, which the loader refuses anyway: its attributes
    // stand for its content.
    l.digest = "bom:" + std::to_string(l.fingerprint->size) + ":" +
               std::to_string(l.fingerprint->mtime_ns);
  }
  return l;
}

void ConfigWatch::accept_current() {
  const Look l = look();
  seen_fingerprint_ = l.fingerprint;
  seen_digest_ = l.digest;
  accepted_digest_ = l.digest;
}

ConfigChange ConfigWatch::poll() {
  const std::optional<platform::FileFingerprint> fingerprint = platform::file_fingerprint(path_);
  // A file that is gone for a moment (replaced by a rename) changes nothing yet.
  if (!fingerprint || fingerprint == seen_fingerprint_) return {};
  const Look l = look();
  if (!l.digest) return {};
  seen_fingerprint_ = l.fingerprint;
  if (l.digest == seen_digest_) return {};  // touched, or written again with the same bytes
  seen_digest_ = l.digest;
  if (l.digest == accepted_digest_) return {ConfigChangeKind::Restored, {}};
  try {
    load_config(path_);
  } catch (const std::exception& e) {
    return {ConfigChangeKind::Broken, e.what()};
  }
  accepted_digest_ = l.digest;
  return {ConfigChangeKind::Changed, {}};
}

}  // namespace varnock
