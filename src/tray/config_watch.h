#pragma once
// Notices when "config.json" changes under the running tray, whoever wrote it (the settings
// program, an installer, a hand edit), by comparing the file's attributes and, when they moved,
// its content's digest with those of the configuration the agent loop runs with. Polled from the
// icon-refresh cycle; no platform notification service. Not thread-safe: the tray controller
// serialises its use.
#include <optional>
#include <string>

#include "platform/files.h"

namespace varnock {

enum class ConfigChangeKind {
  Unchanged,  // nothing new since the last look (also: the file is gone or cannot be read)
  Changed,    // new content that loads: the agent loop should start again on it
  Broken,     // new content that does not load: `reason` says why
  Restored,   // back to the content the agent loop runs with, after a broken one
};

struct ConfigChange {
  ConfigChangeKind kind = ConfigChangeKind::Unchanged;
  std::string reason;
};

class ConfigWatch {
 public:
  explicit ConfigWatch(std::string config_path);

  // The file as it is now is the one the agent loop runs with (at start, after an own save).
  void accept_current();
  // Looks at the file once. Each new content is reported once: Changed makes it the accepted
  // one; Broken leaves the accepted one as it was.
  ConfigChange poll();

 private:
  struct Look {
    std::optional<platform::FileFingerprint> fingerprint;
    std::optional<std::string> digest;
  };
  Look look() const;

  std::string path_;
  std::optional<platform::FileFingerprint> seen_fingerprint_;
  std::optional<std::string> seen_digest_;
  std::optional<std::string> accepted_digest_;
};

}  // namespace varnock
