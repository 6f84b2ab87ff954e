/*
 * Keeps which conditions are on as a JSON object of name to last written line, stored under
 * kLoggedConditionsKey in the status record. Every call reads that object from the record afresh
 * and writes it back whole. Because of this, what a ConditionLog on the same record wrote earlier,
 * for example before a loop restart, decides whether a line is due. begin writes on a new or
 * changed line, end writes only for a condition that is on, and is_on only reads.
 */
#include "agent/condition_log.h"

#include "agent/failure_notes.h"

namespace varnock {
namespace {

// A missing or non-object value counts as no condition on, so an odd record never stops logging.
nlohmann::ordered_json conditions_of(const StatusRecord& state) {
  auto value = state.get(kLoggedConditionsKey);
  if (!value || !value->is_object()) return nlohmann::ordered_json::object();
  return *value;
}

}  // namespace

void ConditionLog::begin(const std::string& name, const std::string& line) {
  nlohmann::ordered_json on = conditions_of(state_);
  const auto it = on.find(name);
  // A reason that differs only in the elapsed time a connection error names is the same one.
  if (it != on.end() && it->is_string() && same_failure_reason(it->get<std::string>(), line)) {
    return;
  }
  // The new line replaces the stored one, so the next begin compares against the latest text.
  on[name] = line;
  state_.set(kLoggedConditionsKey, std::move(on));
  write_(line);
}

void ConditionLog::end(const std::string& name, const std::string& line) {
  nlohmann::ordered_json on = conditions_of(state_);
  // erase returns 0 when the condition was not on: ending something never begun writes nothing.
  if (on.erase(name) == 0) return;
  state_.set(kLoggedConditionsKey, std::move(on));
  write_(line);
}

bool ConditionLog::is_on(const std::string& name) const {
  return conditions_of(state_).contains(name);
}

}  // namespace varnock
