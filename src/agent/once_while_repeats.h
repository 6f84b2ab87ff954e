#pragma once
// "Once while it repeats": a condition the agent loop meets cycle after cycle (a failing
// heartbeat, a paused forward state, a warning of the state file) is told when it starts, when its
// reason changes and when it ends, not every time it is seen. One object per agent loop run, used
// on its thread only.
#include <functional>
#include <map>
#include <string>

namespace varnock {

class OnceWhileRepeats {
 public:
  // Whether two reasons tell the same thing; plain equality when not given.
  using SameReason = std::function<bool(const std::string&, const std::string&)>;
  explicit OnceWhileRepeats(SameReason same = {}) : same_(std::move(same)) {}

  enum class Change { None, Started, ReasonChanged };
  // `key` holds for `reason` now. Started when it did not hold, ReasonChanged when it held for
  // another reason (which `reason` replaces), None otherwise.
  Change holds(const std::string& key, const std::string& reason = {});
  // Whether `key` held until now; it does not any more.
  bool ended(const std::string& key);
  // For conditions seen in rounds: ends, without telling, each one not seen since the previous
  // round ended.
  void end_round();

 private:
  struct Held {
    std::string reason;
    bool seen = true;
  };
  SameReason same_;
  std::map<std::string, Held> held_;
};

}  // namespace varnock
