#include "agent/heartbeat.h"

#include <stdexcept>

#include "agent/agent_loop.h"
#include "agent/agent_state.h"
#include "agent/clock_offset.h"
#include "agent/console.h"
#include "core/json_text.h"
#include "core/message_quotes.h"
#include "core/text.h"
#include "core/times.h"
#include "log/agent_log.h"
#include "platform/platform.h"
#include "platform/url.h"

namespace varnock {

namespace {

using nlohmann::ordered_json;

const char* const kHeartbeat = "[api] heartbeat";
const char* const kMirrorHeartbeat = "[mirror] heartbeat";

constexpr std::string_view kDefaultZone = setting_row("local_timezone").text_default;

std::string source_id_of(const Settings& cfg) {
  const auto it = cfg.find("source_id");
  if (it != cfg.end() && it->is_string()) {
    std::string id = trim_text(it->get<std::string>());
    if (!id.empty()) return id;
  }
  return platform::host_name();
}

// The zone the last calls are converted from; nullptr sends them unconverted.
const TimeZone* zone_of(const Settings& cfg) {
  const auto it = cfg.find("local_timezone");
  if (it == cfg.end() || it->is_null()) return find_zone(std::string(kDefaultZone));
  if (!it->is_string()) return nullptr;
  const std::string name = it->get<std::string>();
  return find_zone(name.empty() ? std::string(kDefaultZone) : name);
}

std::string last_call_text(const LocalDateTime& last_call, const TimeZone* zone) {
  if (zone != nullptr) {
    try {
      return format_utc_seconds(local_to_utc(last_call, zone));
    } catch (const std::exception&) {
      // Falls through to the unconverted form.
    }
  }
  return format_local_as_utc_seconds(last_call);
}

}  // namespace

ordered_json detail::parse_heartbeat_reply(const std::string& body) {
  if (!is_valid_utf8(body)) return ordered_json::object();
  ordered_json parsed = ordered_json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return ordered_json::object();
  return parsed;
}

ordered_json build_api_payload(const UnitMap& units, const Settings& cfg, const Clock& clock) {
  const TimePoint utc_now = clock.now();
  const TimeZone* local = local_zone();
  const TimeZone* zone = zone_of(cfg);

  ordered_json doc = ordered_json::object();
  doc["source_id"] = source_id_of(cfg);
  const auto type = cfg.find("source_type");
  doc["source_type"] =
      type != cfg.end() ? *type : ordered_json(setting_row("source_type").text_default);
  doc["version"] = VERSION;
  doc["generated_at"] = format_utc_seconds(utc_now);
  ordered_json list = ordered_json::array();
  for (const UnitEntry& unit : units) {
    ordered_json u = ordered_json::object();
    u["unit_id"] = unit.unit_id;
    u["last_call"] = last_call_text(unit.last_call, zone);
    u["age_minutes"] = age_minutes(to_local(utc_now, local), unit.last_call);
    u["mlg_path"] = unit.mlg_path;
    u["project_hint"] = unit.project;
    list.push_back(std::move(u));
  }
  doc["units"] = std::move(list);
  return doc;
}

std::vector<std::string> bounded_log_tail(std::vector<std::string> lines) {
  size_t total = 0;
  size_t keep_from = lines.size();
  while (keep_from > 0) {
    std::string& line = lines[keep_from - 1];
    line = cut_outside_text(line, kLogTailLineChars);
    std::string sent;
    append_json_string(sent, line);
    if (total + sent.size() > kLogTailBytes) break;
    total += sent.size();
    --keep_from;
  }
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(keep_from));
  return lines;
}

std::optional<ordered_json> send_api_payload(HttpClient& http, const ordered_json& payload,
                                             const std::string& api_url, double timeout,
                                             std::string* failure_reason,
                                             std::optional<std::string>* date_header) {
  // The console line keeps its two forms; the reason alone goes to the caller for the log.
  auto failed = [&](const char* console_prefix, const std::string& reason) {
    console_line(console_prefix + reason);
    if (failure_reason != nullptr) *failure_reason = reason;
    return std::nullopt;
  };
  if (api_url.empty()) return std::nullopt;
  const std::string body = json_one_line(payload);
  const std::string url = trim_text(api_url);
  if (!has_scheme_part(url)) {
    throw std::invalid_argument("Invalid URL " + py_repr_text(redact_url(url)) +
                                ": No scheme supplied");
  }
  // The HTTP client takes zero or less as "no bound"; a heartbeat must never wait unbounded.
  if (!(timeout > 0)) {
    return failed("[API] Unexpected error: ",
                  "the time-out must be a positive number of seconds, not " +
                      py_repr(nlohmann::json(timeout)));
  }
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body;
  request.timeout_seconds = timeout;
  const HttpResult result = http.send(request);
  auto is_success = [](int status) { return status >= 200 && status <= 299; };

  if (const HttpResponse* response = result.response()) {
    const HttpResponse& r = *response;
    if (date_header != nullptr) *date_header = r.header("Date");
    if (is_success(r.status)) {
      console_line("[API] POST success: " + std::to_string(r.status));
      return detail::parse_heartbeat_reply(r.body);
    }
    return failed("[API] POST failed: ", "HTTP " + std::to_string(r.status) + " " + r.reason +
                                             " for url: " + redact_url(url));
  }
  const HttpFailure& f = *result.failure();
  const std::string description = redact_url_in_text(f.description, url);
  if (is_success(f.status)) {
    // The status line arrived; a body that cannot be read to its end counts as empty.
    console_line("[API] POST success: " + std::to_string(f.status));
    return ordered_json::object();
  }
  if (f.status != 0) {
    return failed("[API] POST failed: ",
                  "HTTP " + std::to_string(f.status) + " (" + description + ")");
  }
  return failed(
      f.kind == HttpFailureKind::ConnectOrSend ? "[API] POST failed: " : "[API] Unexpected error: ",
      description);
}

void heartbeat_phase(const RunValues& run, const UnitMap& units, const Settings& cfg,
                     StatusRecord& state, HeartbeatSchedule& schedule, HttpClient& http,
                     const Clock& clock, FailureNotes* notes) {
  if (run.api_url.empty()) {
    state.set(kApiStatusKey, "disabled");
    return;
  }
  const SteadyPoint now = clock.steady_now();
  const bool due = interval_passed(schedule.last, now, static_cast<double>(run.api_interval));
  const std::string states = run.send_agent_state ? agent_state_words(state) : std::string();
  const bool changed =
      run.send_agent_state && schedule.last && !schedule.early && states != schedule.sent_states;
  if (!due && !changed) return;

  ordered_json payload = build_api_payload(units, cfg, clock);
  const auto tail = read_log_tail(run.log_file, 25);
  payload["log_tail"] = tail ? ordered_json(bounded_log_tail(*tail)) : ordered_json(nullptr);
  if (run.send_agent_state) payload["agent"] = agent_member(state);

  const double timeout = static_cast<double>(run.api_timeout);
  std::string reason;
  std::optional<std::string> date;
  const auto result = send_api_payload(http, payload, run.api_url, timeout, &reason, &date);
  schedule.last = now;
  schedule.sent_states = states;
  schedule.early = !due;
  ClockOffsetWatch(
      state,
      [&](const std::string& line) { log_message(run.log_file, run.logging_on, line, clock); },
      clock)
      .answered(date, "backend");

  if (!run.mirror_api_url.empty()) {
    try {
      std::string mirror_reason;
      const auto mirrored =
          send_api_payload(http, payload, run.mirror_api_url, timeout, &mirror_reason);
      if (notes != nullptr) {
        if (mirrored) {
          notes->worked(kMirrorHeartbeat);
        } else {
          notes->failed(kMirrorHeartbeat, mirror_reason);
        }
      }
      state.set(kMirrorApiStatusKey,
                {{"state", mirrored ? "ok" : "fail"},
                 {"reason", mirrored ? std::string() : cut_outside_text(mirror_reason)}});
    } catch (const std::exception& e) {
      log_message(run.log_file, run.logging_on,
                  std::string("[mirror] heartbeat post failed: ") + e.what(), clock);
      state.set(kMirrorApiStatusKey, {{"state", "fail"}, {"reason", cut_outside_text(e.what())}});
    }
  } else {
    state.set(kMirrorApiStatusKey, nullptr);
  }

  if (!result || result->is_null()) {
    if (notes != nullptr) notes->failed(kHeartbeat, result ? "the reply was JSON null" : reason);
    state.set(kApiStatusKey, "fail");
    return;
  }
  if (notes != nullptr) notes->worked(kHeartbeat);
  state.set(kApiStatusKey, "ok");
  if (result->is_object()) {
    const auto it = result->find("update_available");
    if (it != result->end() && json_truthy(*it)) state.set(kUpdateAvailableKey, true);
  }
}

std::optional<std::string> unknown_zone_note(const Settings& cfg) {
  if (zone_of(cfg) != nullptr) return std::nullopt;
  const auto it = cfg.find("local_timezone");
  // A name as typed (America\New_York keeps its one backslash); a value of another type as such.
  const std::string shown = it == cfg.end()   ? quoted_as_typed(kDefaultZone, '\'')
                            : it->is_string() ? quoted_as_typed(it->get<std::string>(), '\'')
                                              : py_repr(*it);
  return "[cfg] local_timezone " + shown +
         " is not a known time zone; using UTC instead (unit times go out unconverted)";
}

}  // namespace varnock
