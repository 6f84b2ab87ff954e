/*
 * Runs the configuration check and turns its list of items into a line, an exit code and a
 * verdict. check_configuration loads the file and run values, collects every value Save refuses,
 * then checks the THORDATA folder, log, free space and held history locally. Unless offline, it
 * then tries the servers with one HttpClient and one ServerDate, which keeps the first "Date"
 * header for the clock item. A set of refused fields keeps each fault named once, so an item for a
 * field Save already refused is not tried. Any Failed item outranks every Warning in the exit code
 * and verdict.
 */
#include "check/check.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>

#include "agent/agent_state.h"
#include "agent/clock_offset.h"
#include "agent/config.h"
#include "agent/heartbeat.h"
#include "agent/qmr_health.h"
#include "agent/run_values.h"
#include "agent/unit_scan.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/text.h"
#include "forwarder/forward_state.h"
#include "log/agent_log.h"
#include "platform/http.h"
#include "platform/url.h"
#include "settings/settings_values.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

// Shorthand for building a CheckItem with its outcome; only ok may omit the detail, and check_line
// then prints no ": detail".
CheckItem ok(std::string item, std::string detail = {}) {
  return {std::move(item), CheckOutcome::Ok, std::move(detail)};
}
CheckItem failed(std::string item, std::string detail) {
  return {std::move(item), CheckOutcome::Failed, std::move(detail)};
}
CheckItem off(std::string item, std::string detail) {
  return {std::move(item), CheckOutcome::Off, std::move(detail)};
}
CheckItem warning(std::string item, std::string detail) {
  return {std::move(item), CheckOutcome::Warning, std::move(detail)};
}

// The "Date" of the first answer that had one, and which server gave it.
struct ServerDate {
  // Empty until some answer carries a Date header.
  std::optional<std::string> header;
  std::string server;
  // Keeps the first Date only: once header is set, later servers are ignored. An answer without
  // Date leaves header empty, so the next server can still supply one. A transport failure has no
  // response and changes nothing.
  void take(const HttpResult& result, const char* name) {
    if (header) return;
    if (const HttpResponse* r = result.response()) {
      header = r->header("Date");
      if (header) server = name;
    }
  }
};

// One exchange: a 2xx reply passes; anything else fails with its status or the client's reason.
CheckItem exchange(const HttpResult& result, std::string item, const HttpRequest& request,
                   const std::string& what_passed) {
  // A result holds either a response or a failure, so the failure is dereferenced only when no
  // response came. Example: 204 gives "HTTP 204, heartbeat accepted"; 503 with reason "Service
  // Unavailable" gives "HTTP 503 Service Unavailable".
  if (const HttpResponse* r = result.response()) {
    const std::string status = "HTTP " + std::to_string(r->status);
    if (r->status >= 200 && r->status <= 299)
      return ok(std::move(item), status + ", " + what_passed);
    return failed(std::move(item), r->reason.empty() ? status : status + " " + r->reason);
  }
  const HttpFailure& failure = *result.failure();
  // The client's description may quote the request address, so it is replaced by its redacted
  // form, as is the proxy's.
  std::string detail = redact_url_in_text(failure.description, request.url);
  if (!failure.proxy.empty()) detail += " (through the proxy " + redact_url(failure.proxy) + ")";
  return failed(std::move(item), std::move(detail));
}

CheckItem heartbeat_item(HttpClient& http, const std::string& name, const std::string& api_url,
                         const ordered_json& payload, int64_t timeout, ServerDate* date) {
  // The label is built from the trimmed, redacted address before the scheme test, so even a
  // malformed address is named in its failure.
  const std::string url = trim_text(api_url);
  std::string item = name + " " + redact_url(url);
  if (!has_scheme_part(url)) {
    return failed(std::move(item), "the address does not start with http:// or https://");
  }
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json_one_line(payload);
  // A timeout of zero or below becomes 1 second, so a bad setting still sends a bounded request.
  request.timeout_seconds = static_cast<double>(std::max<int64_t>(timeout, 1));
  const HttpResult result = http.send(request);
  // The caller passes a ServerDate only for the primary backend; the mirror gets nullptr and never
  // sets the clock.
  if (date != nullptr) date->take(result, "backend");
  return exchange(result, std::move(item), request, "heartbeat accepted");
}

// The primary must answer 200 to count as an import server; the mirror passes with any success.
CheckItem health_item(HttpClient& http, const std::string& name, const std::string& base,
                      ServerDate* date, bool must_be_import_server) {
  // The "/health" path is joined onto the configured base, and that joined address is what is
  // shown and tried.
  const std::string url = url_with_path(base, "/health");
  std::string item = name + " " + redact_url(url);
  if (!has_scheme_part(url)) {
    return failed(std::move(item), "the address does not start with http:// or https://");
  }
  const HttpRequest request = health_request(url);
  const HttpResult result = http.send(request);
  if (date != nullptr) date->take(result, "QMR server");
  const HttpResponse* r = result.response();
  // Only a received reply is tested here: for the primary, a 2xx other than 200 (e.g. 204) fails
  // with unverified_reason's explanation, while a transport failure or the mirror's reply goes
  // through exchange.
  if (must_be_import_server && r != nullptr && r->status != 200) {
    return failed(std::move(item), "HTTP " + std::to_string(r->status) +
                                       (r->reason.empty() ? "" : " " + r->reason) + ": " +
                                       unverified_reason(r->status, r->reason));
  }
  return exchange(result, std::move(item), request, "server answers");
}

// The agent log: can it be written (nothing is left behind by trying)?
CheckItem log_item(const RunValues& run) {
  const std::string item = "log file " + run.log_file;
  // When logging is off the item is Off and names no path.
  if (!run.logging_on) return off("log file", "logging is turned off");
  if (const auto problem = log_write_problem(run.log_file, /*leave_nothing=*/true)) {
    return failed(item, *problem);
  }
  return ok(item, "can be written");
}

// A damaged forward state holds the history it may have recorded until an operator decides.
std::optional<CheckItem> held_history_item(const RunValues& run) {
  // Nothing is reported when forwarding is off, there is no state path, or read_held_history finds
  // nothing held.
  if (!run.forwarding_on || run.primary_state_path.empty()) return std::nullopt;
  const auto held = read_held_history(run.primary_state_path);
  if (!held) return std::nullopt;
  return warning("forward state " + run.primary_state_path,
                 "history held: " + held->reason +
                     " (send it from the tray's \"Send Held History\", or seed the state)");
}

// Free space where the log and the forward state lie.
CheckItem space_item(const RunValues& run) {
  // The log folder is always measured; the forward state's folder only when forwarding is on with
  // a QMR URL.
  std::vector<std::string> folders = {run.log_dir};
  if (run.forwarding_on && !run.qmr_url.empty()) {
    folders.push_back(folder_part(run.primary_state_path));
  }
  std::optional<std::pair<uintmax_t, std::string>> fullest;
  for (const std::string& folder : folders) {
    std::error_code ec;
    std::filesystem::path p = utf8_path(folder.empty() ? std::string(".") : folder);
    // space() fails on a missing path, so the path climbs to its nearest existing ancestor, e.g.
    // "D:/logs/new/sub" to "D:/logs". The loop stops at a root, whose parent is itself, or when a
    // relative path runs out.
    while (!p.empty() && p != p.parent_path() && !std::filesystem::exists(p, ec)) {
      p = p.parent_path();
    }
    // A relative path climbed to nothing is measured as the working folder.
    const auto info = std::filesystem::space(p.empty() ? std::filesystem::path(".") : p, ec);
    // A folder whose space cannot be read is skipped; if every one fails, the warning below is
    // given.
    if (ec) continue;
    // The folder with the least space available is kept, since it runs out first.
    if (!fullest || info.available < fullest->first) fullest = {info.available, folder};
  }
  if (!fullest) return warning("free space", "cannot be read where " + run.log_dir + " lies");
  const ordered_json disk = {{"free_bytes", fullest->first}, {"path", fullest->second}};
  if (const auto low = low_disk_warning(disk)) return warning("free space", *low);
  return ok("free space",
            std::to_string(fullest->first >> 20) + " MiB where " + fullest->second + " lies");
}

// Called only when date.header is set, so the dereference below relies on the caller's test.
CheckItem clock_item(const ServerDate& date) {
  const auto server_time = parse_http_date(*date.header);
  if (!server_time) return warning("clock", "the " + date.server + "'s Date header cannot be read");
  const int64_t offset = clock_offset_seconds(wall_clock().now(), *server_time);
  const std::string text = describe_clock_offset(offset, date.server);
  // Either direction counts; the limit is shown in whole minutes by integer division.
  if (std::llabs(offset) > kClockOffsetWarningSeconds) {
    return failed("clock", text + " (more than " + std::to_string(kClockOffsetWarningSeconds / 60) +
                               " min): the times this workstation sends are wrong");
  }
  return ok("clock", text);
}

// A missing key or a non-string value, such as a number, yields the fallback.
std::string text_setting(const Settings& cfg, const char* key, const char* fallback) {
  const auto it = cfg.find(key);
  return it != cfg.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// As the updater itself chooses: "url" and "disabled" by name, anything else is Gitea.
CheckItem update_item(const Settings& cfg, const UpdaterContext& context) {
  // Trimmed and lower-cased, so " URL " selects the url source; any value other than "disabled"
  // and "url", typos included, is checked as Gitea.
  const std::string source = ascii_lower(trim_text(text_setting(cfg, "update_source", "gitea")));
  if (source == "disabled") return off("update source", "updates are disabled");
  try {
    if (source == "url") {
      const std::string base = trim_text(text_setting(cfg, "update_url", ""));
      if (base.empty()) return failed("update source url", "update_url is empty");
      const std::string url = url_with_path(base, "/api/updates/varnock/version.txt");
      const std::string tag =
          read_version_file(updater_get(url, context, context.check_timeout_seconds,
                                        context.check_deadline_seconds, kUpdateMaxCheckBytes));
      if (tag.empty())
        return failed("update source " + redact_url(url), "the version file is empty");
      return ok("update source " + redact_url(url), "offers " + tag);
    }
    const std::string item = "update source gitea " + redact_url(context.gitea_api_url);
    const UpdateCheckResult newest =
        read_release_list(updater_get(context.gitea_api_url, context, context.check_timeout_seconds,
                                      context.check_deadline_seconds, kUpdateMaxCheckBytes),
                          "0");
    return ok(item,
              newest.tag.empty() ? "no release published yet" : "newest release " + newest.tag);
  } catch (const std::exception& e) {
    const std::string item = source == "url" ? "update source url" : "update source gitea";
    return failed(item, e.what());
  }
}

// Whether the agent runs as it should with a value Save refuses: numbers out of the window's
// ranges are taken as they are (bounded where they must be), an unknown time zone reads as UTC.
bool agent_copes_with(const std::string& field) {
  // These fields give a warning when refused; any other refused field is a failure.
  if (field == "local_timezone") return true;
  for (const IntCheck& c : kIntChecks) {
    if (field == c.key) return true;
  }
  return false;
}

// Every value Save refuses, not only the first: each refused field is set to its default and
// the rules run again.
std::vector<SaveValuesResult> save_refusals(SettingsValues values) {
  std::vector<SaveValuesResult> refusals;
  std::set<std::string> seen;
  for (;;) {
    SaveValuesResult r = validate_and_map(initial_fields(values));
    if (!r.refused()) break;
    // A field refused again at its default is refused for another field's sake (an empty QMR
    // URL while forwarding is on): it was named once already.
    if (!r.field.empty() && seen.contains(r.field)) break;
    refusals.push_back(r);
    // A refusal with no field name is recorded but cannot be reset, so the loop stops instead of
    // meeting the same refusal forever.
    if (r.field.empty()) break;
    seen.insert(r.field);
    values[r.field] = default_value(setting_row(r.field));
  }
  return refusals;
}

}  // namespace

std::vector<CheckItem> check_configuration(const CheckOptions& options) {
  std::vector<CheckItem> items;
  const std::string& path = options.config_path;
  Settings cfg;
  try {
    // A file that cannot be loaded ends the check with this single failed item.
    cfg = load_config(path);
  } catch (const std::exception& e) {
    items.push_back(failed("configuration " + path, e.what()));
    return items;
  }
  items.push_back(ok("configuration " + path));

  // What the agent needs to start, then the dialog's Save rules: a value the agent works with
  // but Save would refuse is a warning; a failure is what cannot work.
  RunValues run;
  try {
    // Run values are computed with the configuration's folder; if that throws, nothing more can be
    // checked.
    run = compute_run_values(cfg, folder_part(path));
  } catch (const std::exception& e) {
    items.push_back(failed("settings", e.what()));
    return items;
  }
  // The Save rules run on values read again from the file, separately from cfg.
  const std::vector<SaveValuesResult> refusals = save_refusals(load_settings_values(path));
  // A field refused here is not named again by the item that tries it.
  std::set<std::string> refused;
  for (const SaveValuesResult& r : refusals) {
    // Every refused field is recorded, so the later server items can skip what was already named.
    refused.insert(r.field);
    if (agent_copes_with(r.field)) {
      items.push_back(
          {"settings", CheckOutcome::Warning,
           r.error + " The agent runs with it; the settings window would not save it."});
    } else {
      items.push_back(failed("settings", r.error));
    }
  }
  if (refusals.empty()) items.push_back(ok("settings"));
  // Each unknown setting gives its own warning; none of them fails the check.
  for (const std::string& note : unknown_setting_notes(cfg)) {
    items.push_back({"setting", CheckOutcome::Warning, note});
  }

  std::error_code ec;
  UnitMap units;
  // The error_code overload makes an unreadable path count as "not found" instead of throwing.
  if (std::filesystem::is_directory(utf8_path(run.thordata_root), ec)) {
    units = scan_thordata(run.thordata_root);
    items.push_back(
        ok("THORDATA folder " + run.thordata_root, std::to_string(units.size()) + " unit(s)"));
  } else {
    // A drive that is not mounted yet is no reason to refuse the configuration.
    items.push_back({"THORDATA folder " + run.thordata_root, CheckOutcome::Warning,
                     "not found; no units are seen until it exists"});
  }
  items.push_back(log_item(run));
  items.push_back(space_item(run));
  if (auto held = held_history_item(run)) items.push_back(std::move(*held));

  // Offline stops after the local items: no HTTP request, clock item or update item.
  if (options.offline) return items;

  HttpClient http;
  ServerDate date;
  if (run.api_url.empty()) {
    items.push_back(off("heartbeat", "no Corvane URL"));
  } else {
    // The payload is built once and sent to the primary and the mirror alike, with up to the last
    // 25 log lines, or null when the log cannot be read.
    ordered_json payload = build_api_payload(units, cfg);
    const auto tail = read_log_tail(run.log_file, 25);
    payload["log_tail"] = tail ? ordered_json(*tail) : ordered_json(nullptr);
    // A refused api_url skips both the heartbeat and its Date, so the clock can come only from the
    // QMR server then.
    if (!refused.contains("api_url")) {
      items.push_back(
          heartbeat_item(http, "heartbeat", run.api_url, payload, run.api_timeout, &date));
    }
    if (!run.mirror_api_url.empty() && !refused.contains("mirror_api_url")) {
      items.push_back(heartbeat_item(http, "mirror heartbeat", run.mirror_api_url, payload,
                                     run.api_timeout, nullptr));
    }
  }
  if (!run.forwarding_on) {
    items.push_back(off("event forwarding", "turned off"));
  } else if (run.qmr_url.empty()) {
    if (!refused.contains("qmr_url")) {
      items.push_back(failed("event forwarding", "turned on but no QMR URL is set"));
    }
  } else if (!refused.contains("qmr_url")) {
    // The primary QMR must answer exactly 200; its Date is used only when the heartbeat gave none.
    items.push_back(health_item(http, "QMR server", run.qmr_url, &date, true));
    if (!run.mirror_qmr_url.empty() && !refused.contains("mirror_qmr_url")) {
      items.push_back(health_item(http, "mirror QMR server", run.mirror_qmr_url, nullptr, false));
    }
  }
  // The clock is compared only when the primary backend or the primary QMR server sent a Date.
  if (date.header) items.push_back(clock_item(date));
  // Skipped whenever update_url was refused, whatever update_source is set to.
  if (!refused.contains("update_url")) items.push_back(update_item(cfg, options.updater));
  return items;
}

std::string check_line(const CheckItem& item) {
  // Every word is padded to nine characters, so item names line up in a column.
  const char* word = "OK       ";
  switch (item.outcome) {
    case CheckOutcome::Ok:
      break;
    case CheckOutcome::Warning:
      word = "WARNING  ";
      break;
    case CheckOutcome::Failed:
      word = "FAILED   ";
      break;
    case CheckOutcome::Off:
      word = "OFF      ";
      break;
  }
  std::string line = word + item.item;
  if (!item.detail.empty()) line += ": " + item.detail;
  return line;
}

bool check_passed(const std::vector<CheckItem>& items) {
  // Warnings pass; only an exit code of kCheckFailed fails.
  return check_exit_code(items) != kCheckFailed;
}

int check_exit_code(const std::vector<CheckItem>& items) {
  int code = kCheckPassed;
  for (const CheckItem& item : items) {
    // The first failure returns at once; a warning only lifts the code to 2. Example: Ok, Warning,
    // Ok gives 2; Warning, Failed gives 1.
    if (item.outcome == CheckOutcome::Failed) return kCheckFailed;
    if (item.outcome == CheckOutcome::Warning) code = kCheckWarnings;
  }
  return code;
}

std::string check_verdict(const std::vector<CheckItem>& items) {
  switch (check_exit_code(items)) {
    case kCheckPassed:
      return "All checks passed.";
    case kCheckWarnings:
      return "All checks passed, with warnings.";
    // Covers kCheckFailed, the only other code check_exit_code returns.
    default:
      return "Some checks failed.";
  }
}

}  // namespace varnock
