#pragma once
// The diagnostics file for support (`varnock-agent --diagnostics`, the tray's "Save
// diagnostics..."): one UTF-8 text file in sections that can go with an e-mail. It holds the
// version and system, the check report as `--check` prints it, the status record (when the tray
// writes it), config.json with every secret masked, the tail of the agent log with the rotated
// logs' names and sizes, the setup log on Windows, a read-only summary of each forward state,
// the free space, the proxy in use and the clock offset. It never holds event files, and no
// password of the settings appears anywhere in it, however a section quotes it. Bounded: each
// section is capped and the whole file stays under kDiagnosticsMaxBytes.
// Reads only: no lock is taken and nothing is changed, so a running agent is not disturbed.
// Any thread; makes its own HTTP client for the check.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/status_record.h"
#include "update/update_check.h"

namespace varnock {

inline constexpr size_t kDiagnosticsMaxBytes = 4 * 1024 * 1024;
// How much of the agent log the file carries, and the longest line of it, in characters.
inline constexpr size_t kDiagnosticsLogLines = 1000;
inline constexpr size_t kDiagnosticsLineChars = 500;
// What a masked secret shows.
inline constexpr const char* kMaskedSecret = "***";

// Whether a setting of this name holds a secret: its name speaks of a password, token, secret,
// key or credential (any case).
bool secret_setting_name(std::string_view name);

// `settings` with every secret masked: the value of each member whose name is a secret's, and
// the password of every "user:password@" in a text (URLs with or without a scheme, proxies).
// Nested objects and arrays are masked the same way.
nlohmann::ordered_json mask_settings(const nlohmann::ordered_json& settings);

// `text` with the password of every "scheme://user:password@" in it masked: for free text such
// as log lines, where a URL may be quoted.
std::string mask_url_passwords(std::string_view text);

// The texts that mask_settings hides in `settings` (passwords of URLs, values of secret
// settings), so that a whole document can be searched for them.
std::vector<std::string> settings_secrets(const nlohmann::ordered_json& settings);

// The last lines of a file, read from its end: at most `max_lines` lines from within the last
// `max_read_bytes` bytes (a line cut by that window is left out), oldest first, without line
// ends (LF, CR LF and a lone CR end lines), invalid UTF-8 replaced, each cut to `max_line_chars`
// characters with a note of how many were left out.
struct TailLines {
  std::vector<std::string> lines;
  uint64_t file_bytes = 0;
  // The window did not reach the file's start, and fewer than `max_lines` lines fitted in it.
  bool window_cut = false;
  std::string error;  // why the file could not be read; empty when it was
};
TailLines read_tail_lines(const std::string& path, size_t max_lines, size_t max_line_chars,
                          size_t max_read_bytes);

struct DiagnosticsOptions {
  std::string config_path;
  // The running tray's status record; without one (the console tool) the section says where to
  // get it.
  const StatusRecord* status = nullptr;
  // Where the check asks the update source; the program's own by default.
  UpdaterContext updater = default_updater_context();
};

// The whole document.
std::string diagnostics_text(const DiagnosticsOptions& options, const Clock& clock = wall_clock());

// "varnock-diagnostics-YYYYMMDD-HHMMSS.txt" of the local time `now`, in the user's documents
// folder (the working folder when none is known).
std::string default_diagnostics_path(TimePoint now);

struct DiagnosticsSaved {
  bool written = false;
  std::string path;
  std::string error;  // why it could not be written, with the path
};
// Writes the document to `path` (replacing a file there).
DiagnosticsSaved save_diagnostics(const std::string& path, const DiagnosticsOptions& options,
                                  const Clock& clock = wall_clock());

}  // namespace varnock
