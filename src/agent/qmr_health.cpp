/*
 * Keeps qmr_status and qmr_reason in the status record in step with set-up, pause notices, forward
 * passes and "/health" probes, and begins or ends three logged conditions through a ConditionLog.
 * Each pass records its outcome, may probe, then publishes. probe and reachable update the
 * unreachable and verification flags. publish turns those flags into one status by fixed priority
 * and does nothing while paused.
 */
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
const char* const kUnverified = "qmr-unverified";

ConditionLog::Writer log_writer(const RunValues& run, const Clock& clock) {
  // The writer copies the log file and the switch but holds the clock by reference, so the clock
  // must outlive it.
  return [file = run.log_file, on = run.logging_on, &clock](const std::string& line) {
    log_message(file, on, line, clock);
  };
}

}  // namespace

std::string unverified_reason(int status, const std::string& reason_phrase) {
  // Two statuses get a fixed text; any other gives its number and the shortened reason phrase,
  // e.g. 503 with "Service Unavailable" gives "the server answers HTTP 503 Service Unavailable on
  // /health".
  if (status == 404) return "the server answers 404 on /health and may not be an import server";
  if (status == 407) return "the proxy asks for credentials (HTTP 407)";
  std::string s = "the server answers HTTP " + std::to_string(status);
  if (!reason_phrase.empty()) {
    s += ' ';
    s += cut_outside_text(reason_phrase, 80);
  }
  return s + " on /health";
}

// The probe time-out is the upload time-out held between 1 and kQmrProbeTimeout seconds: 30 gives
// 10, 0 gives 1.
QmrHealth::QmrHealth(const RunValues& run, StatusRecord& state, const Clock& clock,
                     double probe_interval)
    : run_(run),
      url_(run.qmr_url),
      timeout_(std::clamp(static_cast<double>(run.upload_timeout), 1.0, kQmrProbeTimeout)),
      state_(state),
      clock_(clock),
      probe_interval_(probe_interval),
      conditions_(state, log_writer(run, clock)),
      clock_offset_(state, log_writer(run, clock), clock) {}

void QmrHealth::setup() {
  const bool on = run_.forwarding_on && !run_.qmr_url.empty();
  // why is used only when on is false, where "forwarding is off" takes precedence over an empty
  // address.
  const char* why = run_.forwarding_on ? "qmr_url is empty" : "forwarding is off";
  // No server is asked now: what was said of the last one no longer holds. (With a server, its
  // first probe says whether it still holds.)
  if (!on) {
    conditions_.end(kUnreachable, std::string("[qmr] QMR server no longer asked: ") + why);
    conditions_.end(kUnverified, std::string("[qmr] QMR server no longer asked: ") + why);
  }
  // Forwarding on without an address fails and returns early, leaving the no-URL condition open;
  // every other case closes it.
  if (run_.forwarding_on && run_.qmr_url.empty()) {
    state_.set(kQmrStatusKey, "fail");
    state_.set(kQmrReasonKey, "forwarding is on but no QMR server address is set");
    conditions_.begin(kNoUrl,
                      "[qmr] forwarding is on but qmr_url is empty: no events are forwarded until "
                      "a QMR server address is set");
    return;
  }
  conditions_.end(kNoUrl, std::string("[qmr] forwarding without a QMR server address ended: ") +
                              (run_.forwarding_on ? "qmr_url is set" : "forwarding is off"));
  state_.set(kQmrStatusKey, on ? "ready" : "disabled");
  state_.set(kQmrReasonKey, nullptr);
}

void QmrHealth::init_failed(const std::string& why) {
  state_.set(kQmrStatusKey, "fail");
  state_.set(kQmrReasonKey, "QMR init failed: " + why);
}

void QmrHealth::paused(const std::string& why) {
  // An empty why resumes: after a pass the derived status is published again, before any pass the
  // status goes back to ready.
  paused_ = !why.empty();
  if (paused_) {
    state_.set(kQmrStatusKey, "fail");
    state_.set(kQmrReasonKey, why);
  } else if (passed_) {
    publish();
  } else {
    state_.set(kQmrStatusKey, "ready");
    state_.set(kQmrReasonKey, nullptr);
  }
}

void QmrHealth::pass_completed(int64_t forwarded, int64_t errors) {
  passed_ = true;
  pass_errors_ = errors;
  pass_failure_.clear();
  const SteadyPoint now = clock_.steady_now();
  // Errors drop the upload proof and probe at once; a pass that forwarded something proves the
  // server without a probe and restarts the interval; an idle pass probes only when
  // interval_passed allows it.
  if (errors > 0) {
    upload_verified_ = false;
    probe();
  } else if (forwarded > 0) {
    last_probe_ = now;
    upload_verified_ = true;
    reachable();
  } else if (interval_passed(last_probe_, now, probe_interval_)) {
    probe();
  }
  publish();
}

void QmrHealth::pass_failed(const std::string& why) {
  passed_ = true;
  pass_failure_ = why;
  probe();
  publish();
}

void QmrHealth::publish() {
  if (paused_) return;
  const auto set = [&](const char* status, const std::string& reason) {
    state_.set(kQmrStatusKey, status);
    state_.set(kQmrReasonKey,
               reason.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(reason));
  };
  // Priority: unreachable, then a failed pass, then upload errors with no reason, then unverified
  // unless "/health" or an upload proved the server, else ok.
  if (unreachable_) return set("fail", "server unreachable: " + reason_);
  if (!pass_failure_.empty()) return set("fail", "the forward pass failed: " + pass_failure_);
  if (pass_errors_ > 0) return set("fail", "");
  if (!health_verified_ && !upload_verified_) {
    return set("unverified", unverified_reason_.empty()
                                 ? std::string("not yet confirmed by /health or an upload")
                                 : unverified_reason_);
  }
  set("ok", "");
}

void QmrHealth::probe() {
  last_probe_ = clock_.steady_now();
  HttpRequest request;
  request.url = url_with_path(url_, "/health");
  request.timeout_seconds = timeout_;
  request.max_body_bytes = 64 * 1024;
  // An exception from the client becomes a connect-or-send failure, so every outcome goes down the
  // same path.
  HttpResult result = HttpFailure{};
  try {
    result = http_.send(request);
  } catch (const std::exception& e) {
    result = HttpFailure{HttpFailureKind::ConnectOrSend, e.what()};
  }
  const HttpFailure* failure = result.failure();
  // Status 0 means no HTTP answer came: the server is marked unreachable and the verification
  // state is left as it was.
  if (failure != nullptr && failure->status == 0) {
    reason_ = cut_outside_text(redact_url_in_text(failure->description, url_));
    unreachable_ = true;
    conditions_.begin(kUnreachable, "[qmr] QMR server " + cut_outside_text(redact_url(url_)) +
                                        " unreachable (asked /health): " + reason_);
    return;
  }
  // Any status line is an answer: the server is there. Only 200 says it is what it should be.
  reachable();
  // Non-200 answers come back as failures carrying their status, so status and reason phrase are
  // taken from whichever side the result holds.
  const int status = failure != nullptr ? failure->status : result.response()->status;
  if (const HttpResponse* r = result.response()) {
    clock_offset_.answered(r->header("Date"), "QMR server");
  }
  const std::string server = "[qmr] QMR server " + cut_outside_text(redact_url(url_));
  if (status == 200) {
    health_verified_ = true;
    unverified_reason_.clear();
    conditions_.end(kUnverified, server + " confirmed: /health answered 200");
    return;
  }
  health_verified_ = false;
  unverified_reason_ =
      unverified_reason(status, failure != nullptr ? failure->reason : result.response()->reason);
  // An accepted upload outweighs a non-200 "/health", so the unverified condition begins only
  // without one.
  if (!upload_verified_) {
    conditions_.begin(kUnverified,
                      server + " unverified: " + unverified_reason_ + "; events may not arrive");
  }
}

void QmrHealth::reachable() {
  unreachable_ = false;
  reason_.clear();
  conditions_.end(kUnreachable,
                  "[qmr] QMR server " + cut_outside_text(redact_url(url_)) + " reachable again");
  if (upload_verified_) {
    conditions_.end(kUnverified, "[qmr] QMR server " + cut_outside_text(redact_url(url_)) +
                                     " confirmed: an upload was accepted");
  }
}

}  // namespace varnock
