/*
 * Keeps status values in a map from key name to JSON, guarded by one mutex. Each member holds the
 * lock for a single lookup or write, so get and snapshot return copies taken under the lock. Later
 * writes never reach a caller's copy.
 */
#include "core/status_record.h"

namespace varnock {

void StatusRecord::set(StatusKey key, nlohmann::ordered_json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key.name())] = std::move(value);
}

std::optional<nlohmann::ordered_json> StatusRecord::get(StatusKey key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key.name());
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool StatusRecord::has(StatusKey key) const {
  std::lock_guard lock(mutex_);
  return values_.find(key.name()) != values_.end();
}

std::string StatusRecord::text(StatusKey key, const std::string& fallback) const {
  // Goes through get, so the value tested is one copy taken under a single lock.
  const auto value = get(key);
  if (!value || !value->is_string()) return fallback;
  return value->get<std::string>();
}

nlohmann::ordered_json StatusRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // values_ is a std::map, so the snapshot lists keys alphabetically, not in table or write order.
  for (const auto& [k, v] : values_) out[k] = v;
  return out;
}

}  // namespace varnock
