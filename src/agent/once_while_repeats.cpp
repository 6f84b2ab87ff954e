/*
 * Keeps each held key in a map with its last reason and a seen flag: holds marks the key and
 * compares reasons, ended erases it, and end_round drops keys not marked since the previous round.
 */
#include "agent/once_while_repeats.h"

#include <iterator>

namespace varnock {

OnceWhileRepeats::Change OnceWhileRepeats::holds(const std::string& key,
                                                 const std::string& reason) {
  // try_emplace stores the reason only for a new key, so a held key keeps its old reason until
  // compared.
  const auto [it, started] = held_.try_emplace(key, Held{reason});
  it->second.seen = true;
  if (started) return Change::Started;
  const std::string& before = it->second.reason;
  if (same_ ? same_(before, reason) : before == reason) return Change::None;
  it->second.reason = reason;
  return Change::ReasonChanged;
}

bool OnceWhileRepeats::ended(const std::string& key) { return held_.erase(key) > 0; }

void OnceWhileRepeats::end_round() {
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.seen) {
      it->second.seen = false;
      ++it;
    } else {
      it = held_.erase(it);
    }
  }
}

}  // namespace varnock
