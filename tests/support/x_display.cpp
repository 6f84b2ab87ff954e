/*
 * Starts Xvfb on a display it picks itself and keeps the number as ":N". It starts trayer on that
 * display when asked and runs xdotool against it. Failures are recorded in why_ instead of being
 * thrown. An empty display_ makes the tray and xdotool calls return at once.
 */
#include "x_display.h"

#include <filesystem>
#include <stdexcept>

namespace varnock::test {
namespace {

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kTrayer = "/usr/bin/trayer";
constexpr const char* kXdotool = "/usr/bin/xdotool";

}  // namespace

XDisplay::XDisplay() {
  if (!std::filesystem::exists(kXvfb)) {
    why_ = std::string(kXvfb) + " is not installed";
    return;
  }
  try {
    ProcessOptions o;
    // -displayfd: Xvfb picks a free display and writes its number to standard output.
    o.args = {"-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"};
    xvfb_ = std::make_unique<Process>(kXvfb, o);
  } catch (const std::exception& e) {
    why_ = std::string("Xvfb could not be started: ") + e.what();
    return;
  }
  // Xvfb writes the display number and a newline once it is ready; 20 s without that counts as a
  // failed start.
  if (!xvfb_->wait_for_stdout("\n", std::chrono::seconds(20))) {
    why_ = "Xvfb did not report a display: " + xvfb_->stderr_text();
    return;
  }
  std::string number = xvfb_->stdout_text();
  // Cuts the output at the first newline, so "99\n" gives the display ":99".
  number.erase(number.find('\n'));
  display_ = ":" + number;
}

XDisplay::~XDisplay() {
  // Process' destructor kills and reaps what is still running; the tray host goes first.
  trayer_.reset();
  xvfb_.reset();
}

bool XDisplay::start_tray_host() {
  // Without a display there is nothing to host the tray on, and why_ already holds the reason.
  if (display_.empty()) return false;
  if (!std::filesystem::exists(kTrayer)) {
    why_ = std::string(kTrayer) + " is not installed";
    return false;
  }
  try {
    ProcessOptions o;
    o.args = {"--edge", "top",     "--align", "right",    "--widthtype",
              "pixel",  "--width", "120",     "--height", "32"};
    o.env = {{"DISPLAY", display_}};
    trayer_ = std::make_unique<Process>(kTrayer, o);
  } catch (const std::exception& e) {
    why_ = std::string("trayer could not be started: ") + e.what();
    return false;
  }
  return true;
}

std::optional<std::string> XDisplay::xdotool(const std::vector<std::string>& args) const {
  if (display_.empty()) return std::nullopt;
  ProcessOptions o;
  o.args = args;
  o.env = {{"DISPLAY", display_}};
  Process tool(kXdotool, o);
  // A tool that fails or runs past 15 s yields nullopt rather than partial output.
  const auto status = tool.wait(std::chrono::seconds(15));
  if (!status || !status->success()) return std::nullopt;
  return tool.stdout_text();
}

}  // namespace varnock::test
