#pragma once
// Conditions that keep the tray icon from green (a missing THORDATA folder, forwarding without a
// server, a QMR server that does not answer) reach the agent log once when they begin or change
// and once when they end. What has been written is kept in the status record, so an agent loop
// that the tray restarts neither repeats a condition that still holds nor misses its end. Used
// on the agent loop's thread.
#include <functional>
#include <string>

#include "core/status_record.h"

namespace varnock {

class ConditionLog {
 public:
  using Writer = std::function<void(const std::string&)>;
  ConditionLog(StatusRecord& state, Writer write) : state_(state), write_(std::move(write)) {}

  // Writes `line` unless the condition `name` is already on with the same line.
  void begin(const std::string& name, const std::string& line);
  // Writes `line` when the condition `name` is on, and takes it off.
  void end(const std::string& name, const std::string& line);
  bool is_on(const std::string& name) const;

 private:
  StatusRecord& state_;
  Writer write_;
};

}  // namespace varnock
