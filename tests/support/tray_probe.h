#pragma once
// The tray program's probe file (VARNOCK_TRAY_PROBE), which it rewrites whenever it applies its
// icon, tooltip or menu: what the icon shows, for tests that run the tray as a process.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace varnock::test {

// The probe as it stands; an empty object while there is none or it is being written.
nlohmann::ordered_json read_tray_probe(const std::string& path);

// Waits until the probe's "icon_status" is `status`; `last`, when given, receives the probe as
// last read.
bool wait_for_icon_status(const std::string& path, const std::string& status,
                          std::chrono::duration<double> timeout,
                          nlohmann::ordered_json* last = nullptr);

// Expects what the icon shows once the agent loop runs with one unit and a working heartbeat:
// "Starting..." first, then running with "API OK" and one unit, and the seven menu entries. Fatal
// failures stop the check: call it inside ASSERT_NO_FATAL_FAILURE.
void expect_running_icon(nlohmann::ordered_json probe);

// An `xdg-open` of a test's own in `folder`: it records each path it is asked to open, one a
// line, which is what a tray's "Open" items hand to the desktop (Wine's browser hands a page to
// it as a file:// address). Give the tray `path_env()` as its PATH so that it is found first.
struct RecordingOpener {
  explicit RecordingOpener(const std::string& folder);
  std::string path_env() const;
  std::string opened() const;  // every path asked for so far, each ending in a line break

  std::string folder;
  std::string record;
};

}  // namespace varnock::test
