#include "agent/qmr_health.h"

#include <algorithm>

#include "core/text.h"
#include "core/times.h"
#include "log/agent_log.h"
#include "platform/url.h"

namespace varnock {
namespace {

const char* const kNoUrl = "qmr-no-url";
const char* const kUnreachable = "qmr-unreachable";

ConditionLog::Writer log_writer(const RunValues& run, const Clock& clock) {
  return [file = run.log_file, on = run.logging_on, &clock](const std::string& line) {
    log_message(file, on, line, clock);
  };
}

}  // namespace

void note_forwarding_setup(const RunValues& run, StatusRecord& state, const Clock& clock) {
  ConditionLog conditions(state, log_writer(run, clock));
  const bool on = run.forwarding_on && !run.qmr_url.empty();
  const char* why = run.forwarding_on ? "qmr_url is empty" : "forwarding is off";
  // No server is asked now: what was said of the last one no longer holds. (With a server, its
  // first probe says whether it still holds.)
  if (!on) conditions.end(kUnreachable, std::string("[qmr] QMR server no longer asked: ") + why);
  if (run.forwarding_on && run.qmr_url.empty()) {
    state.set("qmr_status", "fail");
    state.set(kQmrReasonKey, "forwarding is on but no QMR server address is set");
    conditions.begin(kNoUrl,
                     "[qmr] forwarding is on but qmr_url is empty: no events are forwarded until a "
                     "QMR server address is set");
    return;
  }
  state.set(kQmrReasonKey, nullptr);
  conditions.end(kNoUrl, std::string("[qmr] forwarding without a QMR server address ended: ") +
                             (run.forwarding_on ? "qmr_url is set" : "forwarding is off"));
}

QmrHealth::QmrHealth(const RunValues& run, StatusRecord& state, const Clock& clock,
                     double probe_interval)
    : url_(run.qmr_url),
      timeout_(std::clamp(static_cast<double>(run.upload_timeout), 1.0, kQmrProbeTimeout)),
      state_(state),
      clock_(clock),
      probe_interval_(probe_interval),
      conditions_(state, log_writer(run, clock)) {}

void QmrHealth::after_pass() {
  const auto status = state_.get("qmr_status");
  const auto counts = state_.get("last_forward_counts");
  const SteadyPoint now = clock_.steady_now();
  const bool pass_failed = status && *status == "fail";
  const bool sent = counts && counts->is_object() && counts->contains("forwarded") &&
                    (*counts)["forwarded"].is_number_integer() && (*counts)["forwarded"] > 0;
  if (pass_failed) {
    probe();
  } else if (sent) {
    last_probe_ = now;
    reachable();
  } else if (interval_passed(last_probe_, now, probe_interval_)) {
    probe();
  }
  if (unreachable_) {
    // The pass itself sent nothing and so called the server fine: it is not.
    state_.set("qmr_status", "fail");
    state_.set(kQmrReasonKey, "server unreachable: " + reason_);
  }
}

void QmrHealth::probe() {
  last_probe_ = clock_.steady_now();
  HttpRequest request;
  request.url = url_with_path(url_, "/health");
  request.timeout_seconds = timeout_;
  request.max_body_bytes = 64 * 1024;
  HttpResult result = HttpFailure{};
  try {
    result = http_.send(request);
  } catch (const std::exception& e) {
    result = HttpFailure{HttpFailureKind::ConnectOrSend, e.what()};
  }
  // Any status line is an answer: the server is there, whatever it thinks of itself.
  const HttpFailure* failure = result.failure();
  if (failure == nullptr || failure->status != 0) {
    reachable();
    return;
  }
  reason_ = cut_outside_text(redact_url_in_text(failure->description, url_));
  unreachable_ = true;
  conditions_.begin(kUnreachable, "[qmr] QMR server " + cut_outside_text(redact_url(url_)) +
                                      " unreachable (asked /health): " + reason_);
}

void QmrHealth::reachable() {
  if (unreachable_) state_.set(kQmrReasonKey, nullptr);
  unreachable_ = false;
  reason_.clear();
  conditions_.end(kUnreachable,
                  "[qmr] QMR server " + cut_outside_text(redact_url(url_)) + " reachable again");
}

}  // namespace varnock
