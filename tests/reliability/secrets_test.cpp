// A password in a server address never shows: not in the agent log, not on the console, not in
// the log tail a heartbeat carries, not in the status record the tray shows.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/agent_loop.h"
#include "agent_config.h"
#include "agent_process.h"
#include "core/paths.h"
#include "core/status_record.h"
#include "core/stop_signal.h"
#include "env_guard.h"
#include "loopback_server.h"
#include "platform/http.h"
#include "process.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPassword = "S3cretPw";

class Secrets : public ::testing::Test {
 protected:
  // Every kind of address with the password: working ones, refused ones, one without a scheme,
  // and an import server that fails every upload.
  void write_config() {
    const std::string creds = std::string("http://varnock:") + kPassword + "@127.0.0.1:";
    const std::string refused = creds + std::to_string(test::unused_loopback_port());
    const std::string root = dir_.sub("THORDATA");
    const std::string unit = join_path(root, "Quarry/UM11719");
    test::write_file(join_path(unit, "UM11719_20240101000000.MLG"), "unit log");
    test::write_file(join_path(unit, "UM11719_20240101000000.IDFH"), "histogram");
    test::set_mtime(join_path(unit, "UM11719_20240101000000.IDFH"),
                    std::chrono::system_clock::now() - 1h);
    Json cfg = {
        {"thordata_path", root},
        {"scan_interval", 1},
        {"log_file", dir_.sub("logs/varnock.log")},
        {"api_url", creds + std::to_string(backend_.port()) + "/api/series4/heartbeat"},
        {"api_interval", 1},
        {"mirror_api_url", std::string("//varnock:") + kPassword + "@127.0.0.1:1/heartbeat"},
        {"mirror_qmr_url", refused},
    };
    test::set_quick_forwarding(cfg, creds + std::to_string(failing_qmr_.port()));
    test::write_file(dir_.sub("local/Varnock/config.json"), cfg.dump());
  }

  static void expect_no_password(const std::string& where, const std::string& text) {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << where << ":\n" << text;
  }

  test::TempDir dir_;
  test::DevServerProcess backend_;
  test::DevServerProcess failing_qmr_{{"--fail-status", "500"}};
};

TEST_F(Secrets, NoPasswordInTheLogTheConsoleOrAHeartbeatsLogTail) {
  write_config();
  auto agent = test::start_agent(dir_);
  // A few cycles: heartbeats, failing uploads, a refused mirror, each with its lines.
  ASSERT_TRUE(agent->wait_for_stdout("[qmr] pass scanned=1 forwarded=0 errors=1", 20s))
      << agent->stdout_text();
  std::this_thread::sleep_for(2500ms);
  test::interrupt_and_expect_clean_exit(*agent);

  const std::string log = test::read_file(dir_.sub("logs/varnock.log"));
  ASSERT_NE(log.find("[mirror] forward skipped"), std::string::npos) << log;
  ASSERT_NE(log.find("[mirror] heartbeat post failed"), std::string::npos) << log;
  expect_no_password("agent log", log);
  expect_no_password("standard output", agent->stdout_text());
  expect_no_password("standard error", agent->stderr_text());

  const Json state = test::dev_server_state(backend_.base_url());
  ASSERT_TRUE(state.contains("heartbeats")) << state.dump();
  ASSERT_FALSE(state["heartbeats"].empty());
  const Json tail = state["heartbeats"][0]["document"]["log_tail"];
  ASSERT_TRUE(tail.is_array() && !tail.empty()) << state.dump(2);
  expect_no_password("heartbeat log tail", tail.dump());
}

// The tray shows every key of the status record but the settings themselves (`cfg`).
TEST_F(Secrets, NoPasswordInTheStatusRecordTheTrayShows) {
  write_config();
  test::EnvGuard env;
  env.set("LOCALAPPDATA", dir_.sub("local"));
  env.unset("APPDATA");
  StatusRecord record;
  auto stop = std::make_shared<StopSignal>();
  std::thread loop([&] { run_watcher(record, stop); });
  const bool forwarded = test::wait_until(
      [&] { return record.get("qmr_status") == nlohmann::ordered_json("fail"); }, 20s);
  std::this_thread::sleep_for(1500ms);
  stop->set();
  loop.join();
  ASSERT_TRUE(forwarded) << record.snapshot().dump(2);
  nlohmann::ordered_json shown = record.snapshot();
  shown.erase("cfg");
  expect_no_password("status record", shown.dump());
}

}  // namespace
}  // namespace varnock
