#pragma once
// The update check: is a release newer than the running program published, and where is its
// signed manifest (which names the programs to download)? Asks the Gitea release list or a plain
// web server ("url" source), chosen afresh from the configuration file at every check. Every
// message is an updater line of the agent log. Failures never leave a check: they become "no
// update" and one log line. Runs on the tray's icon-refresh thread; nothing is kept between calls.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "update/release_manifest.h"

namespace varnock {

// Fixed at build time (CMake cache variables VARNOCK_GITEA_BASE and VARNOCK_GITEA_USER).
extern const char* const kGiteaBase;
extern const char* const kGiteaUser;
inline constexpr const char* kGiteaRepo = "varnock";
// The publisher identity that update downloads must be signed by (VARNOCK_UPDATE_PUBLISHER);
// empty in a build that has none, which then refuses every update.
extern const char* const kUpdatePublisher;

// "{base}/api/v1/repos/{user}/{repo}/releases?limit=1&page=1"
std::string gitea_api_url(std::string_view base, std::string_view user, std::string_view repo);
std::string gitea_api_url();

// The product a release manifest must name, and the tray program, whose executable is the one
// running.
inline constexpr const char* kUpdateProgram = "varnock";
// A download of a few tens of MB takes minutes on the slowest links the workstations sit on
// (a 64 kbit/s cellular fallback moves 30 MB in about an hour, but such a site updates by hand);
// 15 minutes leaves any working office line room several times over and still ends a stalled or
// trickling transfer within one working session.
inline constexpr double kUpdateDownloadDeadlineSeconds = 15 * 60;
// The most a download may be: a release is a few MB, a debug build some tens; beyond this the
// server sends something else (or without end), which is not held in memory.
inline constexpr size_t kUpdateMaxDownloadBytes = size_t{512} << 20;
// A version file or release list is a few hundred bytes: 1 MiB and two minutes are generous.
inline constexpr size_t kUpdateMaxCheckBytes = size_t{1} << 20;
inline constexpr double kUpdateCheckDeadlineSeconds = 2 * 60;

// What a check looks for is the release's signed manifest for this platform
// (release_manifest_name()): the Gitea source takes the release asset of exactly that name
// (letter case aside), the "url" source the file of that name beside "version.txt". The
// programs it lists are downloaded from beside it.

// What the checks and the download reach. The defaults are the program's own; tests point the
// addresses, folders and key at their own servers and files instead of rebuilding.
struct UpdaterContext {
  std::string version;          // the program version sent and compared
  std::string gitea_api_url;    // the release list
  std::string config_path;      // empty: the updater's configuration file, looked up per check
  std::string publisher;        // the key or pin that downloads must be signed with
  std::string executable_path;  // empty: the running executable
  std::string temp_folder;      // empty: the user's temporary folder
  double check_timeout_seconds = 8.0;
  double download_timeout_seconds = 60.0;
  // Whole-exchange bounds besides the per-read time-outs, which only count silence: a server
  // that trickles a byte now and then would otherwise hold the update (and its "Updating..."
  // display) for as long as it likes.
  double check_deadline_seconds = kUpdateCheckDeadlineSeconds;
  double download_deadline_seconds = kUpdateDownloadDeadlineSeconds;
  // Digests refused before (update_state.h): of downloaded bytes that failed a check, and of
  // listed programs whose signature or identity failed. A manifest that lists one is refused
  // without downloading, and the same bytes are refused again without a test.
  std::vector<std::string> refused_downloads;
  std::vector<std::string> refused_entries;
  // The update state file; empty: "update_state.json" beside the updater's configuration file.
  std::string state_path;
  // After a failed attempt nothing is fetched for this long, then twice as long, up to a day.
  std::chrono::seconds first_backoff{3600};
  // Runs once the swap script is written, just before it starts; a throw stops the update (the
  // back-off must be on disk before the program ends for a swap that may fail).
  std::function<void()> before_swap;
  // Judges whether a manifest has expired; the wall clock when not set (tests set their own).
  const Clock* clock = nullptr;
};
// The program's own context: VERSION, GITEA_API_URL(), UPDATE_PUBLISHER and the running
// executable.
UpdaterContext default_updater_context();
// The update state file of `context` (see state_path).
std::string updater_state_path(const UpdaterContext& context);

using VersionTriple = std::array<int64_t, 3>;
// Leading lower-case "v"s removed, split at ".", at most three fields; a field that is not a
// decimal whole number (white space and a sign allowed) counts 0; missing fields count 0.
VersionTriple version_tuple(std::string_view text);

// A tag and the address of its manifest, each possibly empty; no update is two empty texts.
struct UpdateCheckResult {
  std::string tag;
  std::string url;
  bool has_update() const { return !tag.empty() && !url.empty(); }
  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

// Why the check runs. A request from the backend, or the operator's from the tray menu, is
// honoured even with the source "disabled".
enum class CheckTrigger { Scheduled, BackendRequest, Operator };

// The newest release of a Gitea release list (the reply to the release-list address) when it is
// newer than `running_version`: its tag and the address of its asset named `asset` (letter case
// aside; the manifest by default), or the tag alone when there is none. Nothing for an empty list
// or an older release; `offered`, when given, receives the newest release's tag in any case. Throws
// std::runtime_error saying why for a body that is not UTF-8, not JSON or not shaped as a release
// list.
UpdateCheckResult read_release_list(const std::string& body, std::string_view running_version,
                                    std::string_view asset = release_manifest_name(),
                                    std::string* offered = nullptr);
// The tag a version file holds: its text, trimmed. Throws std::runtime_error when it is not UTF-8.
std::string read_version_file(const std::string& body);

// Every check writes its start line, "Checking for update (source=..., version=..., trigger=
// schedule|backend|operator)", except a scheduled one with the source "disabled", which writes
// nothing.
UpdateCheckResult check_for_update_gitea(const UpdaterContext& context = default_updater_context());
UpdateCheckResult check_for_update_url(const std::string& base,
                                       const UpdaterContext& context = default_updater_context());
UpdateCheckResult check_for_update(const UpdaterContext& context = default_updater_context(),
                                   CheckTrigger trigger = CheckTrigger::Scheduled);

// GET `url` as every updater request goes: the updater's User-Agent, `timeout_seconds` for
// connecting and each wait for data, `deadline_seconds` for the whole exchange, redirects
// followed, at most `max_bytes` of body. The body of a 2xx reply; throws std::runtime_error with
// a readable description otherwise (passwords in the URL hidden).
std::string updater_get(const std::string& url, const UpdaterContext& context,
                        double timeout_seconds, double deadline_seconds,
                        size_t max_bytes = kUpdateMaxDownloadBytes);
// The same exchange with the body handed to `sink` piece by piece as it arrives (nothing of it
// held here); false from the sink ends it with a failure.
void updater_get_into(const std::string& url, const UpdaterContext& context, double timeout_seconds,
                      double deadline_seconds, size_t max_bytes,
                      const std::function<bool(std::string_view)>& sink);

// The "User-Agent" value of every updater request: "varnock/<version>".
std::string updater_user_agent(const UpdaterContext& context);

}  // namespace varnock
