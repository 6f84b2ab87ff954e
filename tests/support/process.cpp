/*
 * Platform-independent parts of Process: waiting polls running(), and output is read back from the
 * files the child writes into.
 */
#include "process.h"

#include <thread>

#include "platform_support.h"

namespace varnock::test {

std::optional<ExitStatus> Process::wait(std::chrono::duration<double> timeout) {
  wait_until([this] { return !running(); }, timeout);
  return status_;
}

std::string Process::stdout_text() const { return read_file(out_dir_->path() / "stdout"); }
std::string Process::stderr_text() const { return read_file(out_dir_->path() / "stderr"); }

bool Process::wait_for_stdout(const std::string& text, std::chrono::duration<double> timeout) {
  bool found = false;
  wait_until(
      [&] {
        found = stdout_text().find(text) != std::string::npos;
        return found || !running();
      },
      timeout);
  // The last search catches text written just before the child exited or the polling timed out.
  return found || stdout_text().find(text) != std::string::npos;
}

std::string built_program(const std::string& name) {
  return (std::filesystem::path(VARNOCK_BIN_DIR) / (name + executable_suffix())).string();
}

}  // namespace varnock::test
