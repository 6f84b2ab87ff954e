#pragma once
// A child process for end-to-end tests: starts a program with arguments and environment changes,
// captures its standard output and error into files, sends signals and waits with a time-out.
// The destructor kills and reaps a child that is still running. The parts that start and signal
// the child are per platform (posix/process_posix.cpp).
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace varnock::test {

// Environment changes for the child: a value sets the variable, nullopt removes it. Everything
// else is inherited from the test process.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ExitStatus {
  bool exited = false;  // ended through exit(); otherwise killed by `signal`
  int code = 0;         // exit status when `exited`
  int signal = 0;       // the terminating signal otherwise
  bool success() const { return exited && code == 0; }
};

struct ProcessOptions {
  std::vector<std::string> args;
  EnvChanges env;
  std::string working_dir;  // empty: the test's own
};

class Process {
 public:
  // `program` is a path (no PATH search). Throws std::runtime_error when it cannot be started.
  Process(const std::string& program, const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int pid() const { return pid_; }
  bool running();
  // Sends `sig` (e.g. SIGINT) to the child; false when it has already been reaped.
  bool send_signal(int sig);
  // Ends the child at once and reaps it.
  void kill();
  // Waits for the child to end; nullopt when `timeout` passed first (the child keeps running).
  std::optional<ExitStatus> wait(std::chrono::duration<double> timeout);

  // What the child has written so far.
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until the child's standard output contains `text`; false on time-out or when the child
  // ended without writing it.
  bool wait_for_stdout(const std::string& text, std::chrono::duration<double> timeout);

 private:
  std::unique_ptr<TempDir> out_dir_;
  int pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Path of a program built by this project (e.g. "varnock-devserver"), with the platform's suffix.
std::string built_program(const std::string& name);

// Polls `condition` every few milliseconds until it holds or `timeout` passes; returns its last
// value.
bool wait_until(const std::function<bool()>& condition, std::chrono::duration<double> timeout);

}  // namespace varnock::test
