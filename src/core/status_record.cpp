#include "core/status_record.h"

namespace varnock {

void StatusRecord::set(const std::string& key, nlohmann::ordered_json value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
}

std::optional<nlohmann::ordered_json> StatusRecord::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool StatusRecord::has(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return values_.count(key) != 0;
}

nlohmann::ordered_json StatusRecord::snapshot() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : values_) out[k] = v;
  return out;
}

}  // namespace varnock
