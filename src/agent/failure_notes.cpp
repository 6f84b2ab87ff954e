#include "agent/failure_notes.h"

#include <regex>

#include "core/times.h"

namespace varnock {
namespace {

std::string without_elapsed_times(const std::string& text) {
  static const std::regex kElapsed(R"( after \d+ (ms|milliseconds))");
  return std::regex_replace(text, kElapsed, "");
}

}  // namespace

bool same_failure_reason(const std::string& a, const std::string& b) {
  return a == b || without_elapsed_times(a) == without_elapsed_times(b);
}

FailureNotes::FailureNotes(Writer write, const Clock& clock)
    : write_(std::move(write)), clock_(clock) {}

void FailureNotes::failed(const std::string& what, const std::string& reason) {
  auto it = failing_.find(what);
  if (it == failing_.end()) {
    // "YYYY-MM-DD HH:MM:SS": the hour and minute say enough next to the line's own time stamp.
    const std::string since = format_local(to_local(clock_.now())).substr(11, 5);
    it = failing_.emplace(what, Failing{since, reason}).first;
  } else if (same_failure_reason(it->second.reason, reason)) {
    return;
  } else {
    it->second.reason = reason;
  }
  write_(what + " failing since " + it->second.since + ": " + reason);
}

void FailureNotes::worked(const std::string& what) {
  if (failing_.erase(what) > 0) write_(what + " working again");
}

}  // namespace varnock
