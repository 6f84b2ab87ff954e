/*
 * Runs varnock-agent from the build as a child process whose settings and folders live inside a
 * test's temporary folder, and stops it with SIGINT while checking that it exits cleanly.
 */
#include "agent_process.h"

#include <gtest/gtest.h>

#include <csignal>

#include "core/paths.h"

namespace varnock::test {

ProcessOptions agent_options(const TempDir& dir) {
  ProcessOptions o;
  o.env = {{"LOCALAPPDATA", dir.sub("local")}, {"APPDATA", std::nullopt}, {"TZ", "UTC"}};
  o.working_dir = dir.str();
  return o;
}

std::unique_ptr<Process> start_agent(const TempDir& dir) {
  return std::make_unique<Process>(built_program("varnock-agent"), agent_options(dir));
}

void interrupt_and_expect_clean_exit(Process& child) {
  child.send_signal(SIGINT);
  const auto status = child.wait(std::chrono::seconds(10));
  // A failed ASSERT here returns only from this helper, so the calling test goes on with its later
  // checks.
  ASSERT_TRUE(status.has_value()) << "still running 10 s after SIGINT";
  EXPECT_TRUE(status->success()) << status->code << " " << status->signal;
}

}  // namespace varnock::test
