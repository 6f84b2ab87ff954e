/*
 * Asks a release server whether a build newer than the running one is offered and, if so, where
 * its manifest is. check_for_update reads the updater's configuration to choose between the Gitea
 * release list and a plain URL source, then hands off to check_for_update_gitea or
 * check_for_update_url. Both fetch through updater_get, parse the reply, compare versions with
 * version_tuple and return an UpdateCheckResult whose tag and url stay empty when there is nothing
 * to install. Every failure on those paths is logged and turned into an empty result rather than
 * thrown.
 */
#include "update/update_check.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/version.h"
#include "log/agent_log.h"
#include "platform/http.h"
#include "platform/platform.h"
#include "platform/url.h"
#include "settings/config_file.h"
#include "update/update_state.h"

#ifndef VARNOCK_GITEA_BASE
// Each default below is used only when the build does not define the macro itself.
#define VARNOCK_GITEA_BASE "https://gitea.invalid"
#endif
#ifndef VARNOCK_GITEA_USER
#define VARNOCK_GITEA_USER "varnock"
#endif
#ifndef VARNOCK_UPDATE_PUBLISHER
#define VARNOCK_UPDATE_PUBLISHER ""
#endif

namespace varnock {

// Build-time settings exposed as constants so that default_updater_context and callers read one
// value.
const char* const kGiteaBase = VARNOCK_GITEA_BASE;
const char* const kGiteaUser = VARNOCK_GITEA_USER;
const char* const kUpdatePublisher = VARNOCK_UPDATE_PUBLISHER;

namespace {

using nlohmann::ordered_json;

// A JSON value that is not what the release list should hold.
struct ShapeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A decimal whole number as Python's int() reads one: white space around it, an optional sign,
// digits with single underscores between them. Saturates far outside the 64-bit range.
std::optional<int64_t> whole_number(const std::string& field) {
  // Trimming first lets " 42 " parse; an empty or sign-only field yields nullopt at the size check
  // below.
  const std::string s = trim_text(field);
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size()) return std::nullopt;
  int64_t value = 0;
  bool saturated = false;
  bool last_digit = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // An underscore is skipped only between two digits, so "1_000" gives 1000 while "_1", "1_" and
    // "1__0" all fail at the digit test.
    if (c == '_' && last_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
      last_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    last_digit = true;
    // Checks before multiplying so the value never overflows; once saturated, the loop still runs
    // to reject any later non-digit.
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) saturated = true;
    if (!saturated) value = value * 10 + (c - '0');
  }
  // A negative saturated number becomes -max, not the minimum.
  if (saturated) value = std::numeric_limits<int64_t>::max();
  return negative ? -value : value;
}

// The stored text of `key`, or `fallback` when it is absent or holds no text.
std::string stored_text(const ordered_json& cfg, const char* key, const std::string& fallback) {
  const auto it = cfg.find(key);
  if (it == cfg.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// Missing keys return a reference to one static null, because the result must outlive this call; a
// non-object parent throws ShapeError instead.
const ordered_json& member(const ordered_json& object, const char* key, const char* what) {
  if (!object.is_object()) throw ShapeError(std::string(what) + " is not a JSON object");
  static const ordered_json kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// A missing or null member reads as empty text, so callers treat "absent" and "blank" alike.
std::string text_member(const ordered_json& object, const char* key, const char* what) {
  const ordered_json& v = member(object, key, what);
  if (v.is_null()) return {};
  if (!v.is_string()) throw ShapeError(std::string(what) + " " + key + " is not a string");
  return v.get<std::string>();
}

// Numbers, not text, are compared: "v1.10" against "1.9" compares (1,10,0) with (1,9,0).
bool newer(std::string_view tag, std::string_view running_version) {
  return version_tuple(tag) > version_tuple(running_version);
}

}  // namespace

// The query asks for one release on the first page, and read_release_list reads only the first
// array element.
std::string gitea_api_url(std::string_view base, std::string_view user, std::string_view repo) {
  return std::string(base) + "/api/v1/repos/" + std::string(user) + "/" + std::string(repo) +
         "/releases?limit=1&page=1";
}

std::string gitea_api_url() { return gitea_api_url(kGiteaBase, kGiteaUser, kGiteaRepo); }

UpdaterContext default_updater_context() {
  UpdaterContext c;
  c.version = VERSION;
  c.gitea_api_url = gitea_api_url();
  c.publisher = kUpdatePublisher;
  return c;
}

// With version "1.4.0" this sends "varnock/1.4.0".
std::string updater_user_agent(const UpdaterContext& context) {
  return "varnock/" + context.version;
}

namespace {

// Shared by the body-returning and streaming fetches; sink is null when the whole body should come
// back in the response.
HttpResponse updater_exchange(const std::string& url, const UpdaterContext& context,
                              double timeout_seconds, double deadline_seconds, size_t max_bytes,
                              const std::function<bool(std::string_view)>& sink) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"User-Agent", updater_user_agent(context)}};
  request.timeout_seconds = timeout_seconds;
  request.deadline_seconds = deadline_seconds;
  request.max_body_bytes = max_bytes;
  request.follow_redirects = true;
  request.body_sink = sink;
  HttpClient client;
  HttpResult result = client.send(request);
  // Transport failures surface as exceptions whose text has the URL redacted, so logging e.what()
  // does not expose it.
  if (!result.ok()) {
    throw std::runtime_error(redact_url_in_text(result.failure()->description, url));
  }
  HttpResponse& response = *result.response();
  // Any status outside 200–299, including an unfollowed redirect, is an error; the message keeps
  // the reason phrase when the server sends one.
  if (response.status < 200 || response.status > 299) {
    std::string text = "HTTP " + std::to_string(response.status);
    if (!response.reason.empty()) text += " " + response.reason;
    throw std::runtime_error(text + " for url: " + redact_url(url));
  }
  return std::move(response);
}

}  // namespace

std::string updater_get(const std::string& url, const UpdaterContext& context,
                        double timeout_seconds, double deadline_seconds, size_t max_bytes) {
  // Passing no sink makes the client keep the body, capped at max_bytes.
  return updater_exchange(url, context, timeout_seconds, deadline_seconds, max_bytes, nullptr).body;
}

void updater_get_into(const std::string& url, const UpdaterContext& context, double timeout_seconds,
                      double deadline_seconds, size_t max_bytes,
                      const std::function<bool(std::string_view)>& sink) {
  updater_exchange(url, context, timeout_seconds, deadline_seconds, max_bytes, sink);
}

VersionTriple version_tuple(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  VersionTriple triple{0, 0, 0};
  for (size_t field = 0; field < 3; ++field) {
    const size_t dot = text.find('.');
    // A field that is not a whole number counts as 0: "1.2.3-rc" gives (1,2,0), and a fourth field
    // is ignored.
    triple[field] = whole_number(std::string(text.substr(0, dot))).value_or(0);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return triple;
}

namespace {

// The configuration file as stored (no defaults), read as every reader of it does.
nlohmann::ordered_json read_config(const UpdaterContext& context) {
  // An empty config_path means the updater's usual configuration file.
  return read_config_file(context.config_path.empty() ? config_file(ConfigReader::Updater)
                                                      : context.config_path);
}

}  // namespace

std::string updater_state_path(const UpdaterContext& context) {
  // An explicit state_path wins; otherwise the state file is derived from the same configuration
  // path read_config uses.
  if (!context.state_path.empty()) return context.state_path;
  return update_state_path(context.config_path.empty() ? config_file(ConfigReader::Updater)
                                                       : context.config_path);
}

namespace {

void no_update_line(const std::string& offered, const UpdaterContext& context) {
  update_log("No update: server offers " + cut_outside_text(offered) + ", running " +
             context.version);
}

}  // namespace

UpdateCheckResult read_release_list(const std::string& body, std::string_view running_version,
                                    std::string_view asset_name, std::string* offered) {
  // nlohmann's parse errors and the runtime errors from the unique-key parser are reworded so the
  // log says which stage failed.
  if (!is_valid_utf8(body)) throw std::runtime_error("the release list is not UTF-8 text");
  ordered_json releases;
  try {
    releases = parse_ordered_json_unique_keys(body);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("the release list is not JSON: " + json_error_text(e.what()));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("the release list is ambiguous: ") + e.what());
  }
  // An empty list, or any other falsy JSON, means no release and is not a shape error.
  if (!json_truthy(releases)) return {};
  if (!releases.is_array()) throw ShapeError("the release list is not a JSON array");
  const ordered_json& latest = releases.front();
  const std::string tag = text_member(latest, "tag_name", "the latest release");
  // The offered tag is set before the version test so the caller can log what the server had even
  // when it is not newer.
  if (offered) *offered = tag;
  if (!newer(tag, running_version)) return {};
  const ordered_json& assets = member(latest, "assets", "the latest release");
  if (!assets.is_null() && !assets.is_array()) {
    throw ShapeError("the latest release's assets are not a JSON array");
  }
  if (assets.is_array()) {
    for (const ordered_json& asset : assets) {
      const std::string name = ascii_lower(text_member(asset, "name", "an asset"));
      // Asset names match case-insensitively and the first match wins; a newer release with no
      // match returns its tag with an empty url.
      if (name == ascii_lower(std::string(asset_name))) {
        return {tag, text_member(asset, "browser_download_url", "an asset")};
      }
    }
  }
  return {tag, ""};
}

std::string read_version_file(const std::string& body) {
  if (!is_valid_utf8(body)) throw std::runtime_error("the version file is not UTF-8 text");
  return trim_text(body);
}

// Exceptions from fetch or parsing are caught here, so callers cannot tell a failed check from "no
// update".
UpdateCheckResult check_for_update_gitea(const UpdaterContext& context) {
  try {
    const std::string body =
        updater_get(context.gitea_api_url, context, context.check_timeout_seconds,
                    context.check_deadline_seconds, kUpdateMaxCheckBytes);
    std::string offered;
    const std::string asset = release_manifest_name();
    UpdateCheckResult result = read_release_list(body, context.version, asset, &offered);
    // Tag without url means a newer release lacked the manifest asset; offered without tag means
    // the server's version was not newer.
    if (!result.tag.empty() && result.url.empty()) {
      update_log("Newer release " + cut_outside_text(result.tag) + " found but no valid " + asset +
                 " asset");
    } else if (!offered.empty() && result.tag.empty()) {
      no_update_line(offered, context);
    }
    return result;
  } catch (const std::exception& e) {
    update_log(std::string("check_for_update (gitea) failed: ") + e.what());
    return {};
  }
}

UpdateCheckResult check_for_update_url(const std::string& base, const UpdaterContext& context) {
  if (base.empty()) {
    update_log("update_source=url but update_url is empty \u2014 skipping");
    return {};
  }
  try {
    // The body is a plain version string; the manifest is assumed to sit beside it under the same
    // path, and its existence is not checked here.
    const std::string body = updater_get(url_with_path(base, "/api/updates/varnock/version.txt"),
                                         context, context.check_timeout_seconds,
                                         context.check_deadline_seconds, kUpdateMaxCheckBytes);
    const std::string tag = read_version_file(body);
    // An empty version file is silent: no log line and no update.
    if (tag.empty()) return {};
    if (!newer(tag, context.version)) {
      no_update_line(tag, context);
      return {};
    }
    return {tag, url_with_path(base, "/api/updates/varnock/" + release_manifest_name())};
  } catch (const std::exception& e) {
    update_log(std::string("check_for_update (url mode) failed: ") + e.what());
    return {};
  }
}

// Returns the result of whichever check runs; an empty result covers no update, failure and silent
// skips alike.
UpdateCheckResult check_for_update(const UpdaterContext& context, CheckTrigger trigger) {
  std::string source = "gitea";
  std::string update_url;
  try {
    const ordered_json cfg = read_config(context);
    // The source is trimmed and lowercased, so " URL " selects url mode; any value other than
    // "disabled" or "url" falls through to Gitea.
    source = ascii_lower(trim_text(stored_text(cfg, "update_source", "gitea")));
    update_url = trim_text(stored_text(cfg, "update_url", ""));
  } catch (const std::exception& e) {
    update_log(std::string("config read failed in check_for_update: ") + e.what() +
               " \u2014 defaulting to gitea");
    // Resetting both values keeps a partly read configuration from mixing a default source with a
    // stored URL.
    source = "gitea";
    update_url.clear();
  }
  // With updates off, the schedule's checks stay silent: a line every five minutes would only
  // say that nothing was asked.
  if (source == "disabled" && trigger == CheckTrigger::Scheduled) return {};
  update_log("Checking for update (source=" + source + ", version=" + context.version +
             ", trigger=" +
             (trigger == CheckTrigger::BackendRequest ? "backend"
              : trigger == CheckTrigger::Operator     ? "operator"
                                                      : "schedule") +
             ")");
  // Only operator and backend triggers reach here; update_url, if set, is preferred over Gitea
  // even though the source says disabled.
  if (source == "disabled") {
    // The Updates tab promises that a push from the backend still works with updates disabled.
    update_log(std::string(trigger == CheckTrigger::Operator ? "Update asked for from the tray"
                                                             : "Update requested by the backend") +
               " while updates are disabled \u2014 checking " +
               (update_url.empty() ? "gitea" : "update_url"));
    return update_url.empty() ? check_for_update_gitea(context)
                              : check_for_update_url(update_url, context);
  }
  // An empty update_url is handled inside check_for_update_url, which logs and skips.
  if (source == "url") return check_for_update_url(update_url, context);
  return check_for_update_gitea(context);
}

}  // namespace varnock
