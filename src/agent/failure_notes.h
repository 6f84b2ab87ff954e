#pragma once
// Failures that repeat every cycle reach the agent log once per change rather than once per
// cycle: when a thing starts failing, when its reason changes, and when it works again. A tray
// user has no console, so these lines are where the reasons can be read. One object per agent
// loop run, used on its thread only.
#include <functional>
#include <map>
#include <string>

#include "agent/once_while_repeats.h"
#include "core/clock.h"

namespace varnock {

class FailureNotes {
 public:
  using Writer = std::function<void(const std::string&)>;
  explicit FailureNotes(Writer write, const Clock& clock = wall_clock());

  // `what` names the thing with its tag, e.g. "[api] heartbeat". Writes
  // "<what> failing since HH:MM: <reason>" (local time of the first failure) when it was working,
  // or when the reason differs from the one last written.
  void failed(const std::string& what, const std::string& reason);
  // Writes "<what> working again" when it was failing.
  void worked(const std::string& what);

 private:
  Writer write_;
  const Clock& clock_;
  OnceWhileRepeats failing_;
  // When each failing thing started failing, "HH:MM".
  std::map<std::string, std::string> since_;
};

// Whether two failure descriptions tell the same reason: equal once the elapsed times that
// connection errors carry ("after 1002 ms") are left out.
bool same_failure_reason(const std::string& a, const std::string& b);

}  // namespace varnock
