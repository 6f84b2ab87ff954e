#pragma once
// A virtual X display (Xvfb) for tests of GUI programs run as processes, optionally with `trayer`
// as the notification area. Both are stopped in the destructor.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace varnock::test {

class XDisplay {
 public:
  // Starts Xvfb on a free display number. When that fails, display() is empty and why() says why.
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":N", or empty when no display could be started.
  const std::string& display() const { return display_; }
  const std::string& why() const { return why_; }
  // Starts trayer on the display; false (with why()) when it cannot be started.
  bool start_tray_host();
  // Runs xdotool with `args` on the display (pointer, keys, windows). Its standard output, or
  // nullopt when it failed or took longer than 15 s.
  std::optional<std::string> xdotool(const std::vector<std::string>& args) const;

 private:
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> trayer_;
  std::string display_;
  std::string why_;
};

}  // namespace varnock::test
