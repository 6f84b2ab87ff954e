#include "forwarder/passes.h"

#include <exception>
#include <utility>

#include "core/json_text.h"
#include "core/paths.h"
#include "forwarder/diagnostics.h"
#include "forwarder/event_names.h"
#include "platform/url.h"

namespace varnock {
namespace {

// Text as it is, anything else as the server wrote it (JSON).
std::string value_text(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json_one_line(v);
}

std::string field_or_zero(const ImportEntry& entry, const char* key) {
  const auto it = entry.find(key);
  return it == entry.end() ? "0" : value_text(*it);
}

void emit(const Logger& logger, const std::string& line) {
  if (logger) {
    logger(line);
  } else {
    forwarder_log(DiagLevel::Info, line);
  }
}

PassOutcome ended(PassOutcome::End end, std::string failure = {}) {
  PassOutcome outcome;
  outcome.end = end;
  outcome.failure = std::move(failure);
  return outcome;
}

PassOutcome failed(std::string why) { return ended(PassOutcome::End::Failed, std::move(why)); }

PassOutcome run_pass(const std::string& thordata_root, const std::string& base_url,
                     ForwardState& state, const ForwardSettings& settings) {
  const Clock& clock = settings.clock ? *settings.clock : wall_clock();
  // However the pass ends, the journal is folded into the file when that is cheap.
  struct EndPass {
    ForwardState& state;
    ~EndPass() {
      try {
        state.end_pass();
      } catch (...) {
      }
    }
  } end_pass{state};
  // Records an earlier pass could not write go to the file before anything more is sent; while
  // they cannot, sending more would only add uploads that are not recorded either.
  // A held history released since the last pass (from the tray, or another process) goes out.
  state.refresh_held_history();
  if (state.has_unsaved_changes() && !state.save()) {
    return failed("forward state still not saved: " + state.save_error());
  }
  const std::vector<PendingEvent> events = find_pending_events(
      thordata_root, state, settings.max_age_days, settings.quiescence_seconds,
      settings.missing_report_grace_seconds, settings.max_per_pass, clock, settings.sightings);
  PassCounts counts;
  counts.scanned = static_cast<int64_t>(events.size());
  HttpClient client;
  for (const PendingEvent& event : events) {
    if (settings.still_owner && !settings.still_owner()) {
      return ended(PassOutcome::End::Superseded);
    }
    const std::string& name = event.binary_name;
    const UploadResult result = forward_event_pair(client, base_url, event, settings.timeout);
    if (result.failure) return failed(*result.failure);
    const ImportEntry& entry = result.entry;
    if (!result.ok()) {
      ++counts.errors;
      const auto detail = entry.find("detail");
      // Error details quote outside texts (the server's, the HTTP client's) that may hold the
      // URL and its password.
      emit(settings.logger,
           redact_url_in_text("[forward] ERR " + name + ": " +
                                  (detail == entry.end() ? "unknown error" : value_text(*detail)),
                              base_url));
      continue;
    }
    const SentBinary& sent = result.sent;
    const bool had_report = event.report_path.has_value();
    // The bytes that went out are recorded, not what the file holds now: a file rewritten while
    // its upload was under way goes out again in its final form at the next pass.
    if (!state.mark_forwarded(sent.sha256, name, sent.size, had_report)) {
      // Uploads that cannot be recorded would go out again after a restart: stop here.
      return failed("forward state not saved after sending " + name + ": " + state.save_error());
    }
    ++counts.forwarded;
    if (had_report) ++counts.with_report;
    std::string report_part;
    if (had_report) {
      report_part = "+ " + final_component(*event.report_path) + " attached";
    } else if (is_histogram_event(event.binary_path)) {
      report_part = "(histogram, no report expected)";
    } else {
      report_part = "no report";
    }
    emit(settings.logger, "[forward] OK  " + name + "  (" + field_or_zero(entry, "filesize") +
                              "B, " + report_part +
                              ", inserted=" + field_or_zero(entry, "inserted") +
                              ", skipped=" + field_or_zero(entry, "skipped") + ")");
  }
  PassOutcome outcome;
  outcome.counts = counts;
  return outcome;
}

}  // namespace

nlohmann::ordered_json PassCounts::to_json() const {
  return {{"scanned", scanned},
          {"forwarded", forwarded},
          {"errors", errors},
          {"with_report", with_report}};
}

PassOutcome forward_pending(const std::string& thordata_root, const std::string& base_url,
                            ForwardState& state, const ForwardSettings& settings) {
  try {
    return run_pass(thordata_root, base_url, state, settings);
  } catch (const std::exception& e) {
    return failed(e.what());
  }
}

bool mirror_reachable(const std::string& base_url, double timeout) {
  if (base_url.empty()) return false;
  try {
    HttpRequest request;
    request.method = "GET";
    request.url = url_with_path(base_url, "/health");
    request.timeout_seconds = timeout;
    HttpClient client;
    // A status line is an answer; what becomes of the body after it does not matter.
    const HttpResult result = client.send(request);
    return result.ok() || result.failure()->status != 0;
  } catch (...) {
    return false;
  }
}

PassOutcome mirror_forward_pass(const std::string& thordata_root, const std::string& mirror_url,
                                ForwardState& state, const ForwardSettings& settings,
                                const ReachableFn& reachable_fn, double reachable_timeout) {
  if (mirror_url.empty()) return ended(PassOutcome::End::Skipped);
  try {
    const bool up = reachable_fn ? reachable_fn(mirror_url, reachable_timeout)
                                 : mirror_reachable(mirror_url, reachable_timeout);
    if (!up) return ended(PassOutcome::End::Skipped);
  } catch (...) {
    // A probe that fails finds nothing reachable.
    return ended(PassOutcome::End::Skipped);
  }
  return forward_pending(thordata_root, mirror_url, state, settings);
}

}  // namespace varnock
