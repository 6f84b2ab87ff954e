#pragma once
// The update check: is a release newer than the running program published, and where is its
// executable? Asks the Gitea release list or a plain web server ("url" source), chosen afresh from
// the configuration file at every check. Every message is an updater line of the agent log.
// Failures never leave a check: they become "no update" and one log line. Runs on the tray's
// icon-refresh thread; nothing is kept between calls.
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace varnock {

// Fixed at build time (CMake cache variables VARNOCK_GITEA_BASE and VARNOCK_GITEA_USER).
extern const char* const GITEA_BASE;
extern const char* const GITEA_USER;
inline constexpr const char* GITEA_REPO = "varnock";
// The publisher identity that update downloads must be signed by (VARNOCK_UPDATE_PUBLISHER);
// empty in a build that has none, which then refuses every update.
extern const char* const UPDATE_PUBLISHER;

// "{base}/api/v1/repos/{user}/{repo}/releases?limit=1&page=1"
std::string gitea_api_url(std::string_view base, std::string_view user, std::string_view repo);
std::string GITEA_API_URL();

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
};
// The program's own context: VERSION, GITEA_API_URL(), UPDATE_PUBLISHER and the running
// executable.
UpdaterContext default_updater_context();

using VersionTriple = std::array<int64_t, 3>;
// Leading lower-case "v"s removed, split at ".", at most three fields; a field that is not a
// decimal whole number (white space and a sign allowed) counts 0; missing fields count 0.
VersionTriple _version_tuple(std::string_view text);

// A tag and a download address, each possibly empty; no update is two empty texts.
struct UpdateCheckResult {
  std::string tag;
  std::string url;
  bool has_update() const { return !tag.empty() && !url.empty(); }
  friend bool operator==(const UpdateCheckResult&, const UpdateCheckResult&) = default;
};

// Why the check runs. A request from the backend is honoured even with the source "disabled".
enum class CheckTrigger { Scheduled, BackendRequest };

// The newest release of a Gitea release list (the reply to the release-list address) when it is
// newer than `running_version`: its tag and the address of its first ".exe" asset whose name lacks
// "setup", or the tag alone when there is none. Nothing for an empty list or an older release.
// Throws std::runtime_error saying why for a body that is not UTF-8, not JSON or not shaped as a
// release list. Reads nothing else.
UpdateCheckResult read_release_list(const std::string& body, std::string_view running_version);
// The tag a version file holds: its text, trimmed. Throws std::runtime_error when it is not UTF-8.
std::string read_version_file(const std::string& body);

UpdateCheckResult _check_for_update_gitea(
    const UpdaterContext& context = default_updater_context());
UpdateCheckResult _check_for_update_url(const std::string& base,
                                        const UpdaterContext& context = default_updater_context());
UpdateCheckResult check_for_update(const UpdaterContext& context = default_updater_context(),
                                   CheckTrigger trigger = CheckTrigger::Scheduled);

// GET `url` as every updater request goes: the updater's User-Agent, `timeout_seconds` for
// connecting and each wait for data, redirects followed. The body of a 2xx reply; throws
// std::runtime_error with a readable description otherwise (passwords in the URL hidden).
std::string updater_get(const std::string& url, const UpdaterContext& context,
                        double timeout_seconds);

// The "User-Agent" value of every updater request: "varnock/<version>".
std::string updater_user_agent(const UpdaterContext& context);

}  // namespace varnock
