// varnock-agent as a real process: its console lines, its log and its exit on an interrupt.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent_process.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

class AgentProcess : public ::testing::Test {
 protected:
  std::string program() const { return test::built_program("varnock-agent"); }
  std::string config_dir() const { return join_path(dir_.sub("local"), "Varnock"); }
  std::string log_path() const {
    return join_path(join_path(config_dir(), "agent_logs"), "varnock.log");
  }

  void write_config(int scan_interval) {
    nlohmann::ordered_json cfg = {{"thordata_path", root_}, {"scan_interval", scan_interval}};
    test::write_file(join_path(config_dir(), "config.json"), json_pretty_crlf(cfg));
  }

  void put_unit(const std::string& project, const std::string& unit_id,
                std::chrono::system_clock::duration age) {
    const std::string path =
        join_path(join_path(join_path(root_, project), unit_id), unit_id + "_20240101000000.MLG");
    test::write_file(path, "");
    test::set_mtime(path, std::chrono::system_clock::now() - age);
  }

  test::ProcessOptions options() const { return test::agent_options(dir_); }

  test::TempDir dir_;
  std::string root_ = dir_.sub("THORDATA");
};

TEST_F(AgentProcess, RunsCyclesAndStopsOnInterrupt) {
  write_config(1);
  put_unit("Quarry North", "UM11719", hours(2) + std::chrono::minutes(5));
  put_unit("Bridge", "UM4", std::chrono::minutes(3));
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(log_path());
    test::Process agent(program(), options());
    // A second banner means a whole cycle and its pause went by.
    ASSERT_TRUE(test::wait_until(
        [&] {
          const std::string out = agent.stdout_text();
          const auto first = out.find("Heartbeat @ ");
          return first != std::string::npos &&
                 out.find("Heartbeat @ ", first + 1) != std::string::npos;
        },
        seconds(30)))
        << agent.stdout_text() << agent.stderr_text();
    ASSERT_TRUE(agent.send_signal(sig));
    const auto status = agent.wait(seconds(10));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success()) << status->code << " " << status->signal;

    const std::string out = agent.stdout_text();
    EXPECT_EQ(
        out.rfind("[CFG] THORDATA_PATH=" + root_ + "  SCAN_INTERVAL=1s  API=False  QMR=False\n" +
                      std::string(80, '-') + "\nHeartbeat @ ",
                  0),
        0u)
        << out;
    EXPECT_NE(out.find("UM11719  Age: 2h 5m  Last: "), std::string::npos) << out;
    EXPECT_NE(out.find("  Project: Quarry North\nUM4      Age: 0h 3m  Last: "), std::string::npos)
        << out;
    const std::string tail = "\n\nStopping...\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    EXPECT_EQ(agent.stderr_text(), "");

    const std::string log = test::read_file(log_path());
    EXPECT_NE(log.find(" [cfg] THORDATA_PATH=" + root_ +
                       " SCAN_INTERVAL=1s API_INTERVAL=300s API=False QMR=False\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" UM11719  Age: 2h 5m  Last: "), std::string::npos) << log;
    // Every line is whole: a UTC time, a message, CR LF.
    EXPECT_EQ(log.substr(log.size() - 2), "\r\n");
    EXPECT_EQ(log.find("Stopping"), std::string::npos);
  }
}

TEST_F(AgentProcess, NoUnitsLine) {
  write_config(60);
  std::filesystem::create_directories(root_);
  test::Process agent(program(), options());
  ASSERT_TRUE(agent.wait_for_stdout("[info] No Micromate units found in THORDATA\n", seconds(30)))
      << agent.stdout_text();
  // The line is printed before it is appended to the log, and Ctrl-C ends the program at once.
  const auto logged = [&] {
    return std::filesystem::exists(log_path()) &&
           test::read_file(log_path()).find(" [info] No Micromate units found in THORDATA\r\n") !=
               std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (!logged() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(logged());
  agent.send_signal(SIGINT);
  const auto status = agent.wait(seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

// The console program says a start-up failure on standard error and fails, so that a broken
// configuration does not pass for a clean run; the agent log has it too, once.
TEST_F(AgentProcess, UnloadableConfigurationEndsAtOnceWithStatusOne) {
  const std::string deep = "{\"debug\": " + std::string(10000, '[') + std::string(10000, ']') + "}";
  for (const std::string& content :
       {std::string(), std::string("[]"), std::string("{\"scan_interval\": \"60s\"}"), deep}) {
    SCOPED_TRACE(content.substr(0, 40));
    if (!content.empty()) test::write_file(join_path(config_dir(), "config.json"), content);
    std::filesystem::remove(log_path());
    test::Process agent(program(), options());
    const auto status = agent.wait(seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 1);
    EXPECT_EQ(agent.stdout_text(), "");
    const std::string reason = agent.stderr_text();
    EXPECT_EQ(reason.rfind("Config load failed: ", 0), 0u) << reason;
    const std::string log = test::read_file(log_path());
    EXPECT_EQ(log.substr(log.find(' ') + 1),
              "[cfg] " + reason.substr(0, reason.size() - 1) + "\r\n")
        << log;
  }
}

}  // namespace
}  // namespace varnock
