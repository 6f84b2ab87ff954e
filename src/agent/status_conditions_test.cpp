// The states that keep the tray icon from green, as the agent loop publishes and logs them: a
// THORDATA folder that is not there, forwarding on without a server address, a QMR server that
// does not answer. Each reaches the log once when it begins and once when it ends, also across a
// restart of the loop on the same status record.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "agent/agent_loop.h"
#include "agent/agent_state.h"
#include "agent/condition_log.h"
#include "agent/forwarding_phase.h"
#include "agent/qmr_health.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "env_guard.h"
#include "fake_clock.h"
#include "log/agent_log.h"
#include "loopback_server.h"
#include "process.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

class StatusConditions : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", dir_.sub("local"));
    env_.unset("APPDATA");
  }

  void write_config(const ordered_json& extra = ordered_json::object()) {
    ordered_json cfg = {{"thordata_path", root_}, {"log_file", log_}, {"scan_interval", 1}};
    for (const auto& [k, v] : extra.items()) cfg[k] = v;
    test::write_file(join_path(dir_.sub("local"), "Varnock/config.json"), json_pretty_crlf(cfg));
  }

  // The run values of a forwarding phase to the QMR server on `port` of the loopback.
  RunValues forwarding_run(int port) const {
    RunValues run;
    run.log_file = log_;
    run.thordata_root = root_;
    run.forwarding_on = true;
    run.qmr_url = "http://127.0.0.1:" + std::to_string(port);
    run.forward_interval = 60;
    run.upload_timeout = 5;
    run.max_forwards_per_pass = 500;
    run.max_event_age_days = 100000;
    run.primary_state_path = dir_.sub("logs") + "/varnock_forwarded.json";
    return run;
  }

  // Runs the agent loop on the shared status record until `done` holds, and `more` after that
  // (cycles come every second).
  void run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds more = std::chrono::milliseconds(0)) {
    state_.set("status", "not started");
    auto stop = std::make_shared<StopSignal>();
    std::thread loop([&] { run_watcher(state_, stop, clock_); });
    const bool reached = test::wait_until(done, 20s);
    std::this_thread::sleep_for(more);
    stop->set();
    loop.join();
    ASSERT_TRUE(reached);
  }

  // The log's messages (time stamps removed) that contain `part`.
  std::vector<std::string> lines_with(const std::string& part) const {
    std::vector<std::string> out;
    for (const auto& line : read_log_tail(log_, 10000).value_or(std::vector<std::string>{})) {
      const std::string message = line.substr(line.find(' ') + 1);
      if (message.find(part) != std::string::npos) out.push_back(message);
    }
    return out;
  }

  size_t count_of(const std::string& part) const { return lines_with(part).size(); }

  test::TempDir dir_;
  test::EnvGuard env_;
  test::FakeClock clock_;
  StatusRecord state_;
  std::string root_ = dir_.sub("THORDATA");
  std::string log_ = join_path(dir_.sub("logs"), "varnock.log");
};

TEST_F(StatusConditions, MissingThordataFolderIsToldOnceWithItsPathAndItsReturnOnce) {
  write_config();
  const std::string missing =
      "[info] THORDATA folder " + root_ + " not found; no units are seen until it exists";
  // Three cycles of one run, then a restarted run: one line.
  run_until([&] { return state_.get(kThordataMissingKey) == ordered_json(root_); }, 2500ms);
  run_until([&] { return state_.get("status") == ordered_json("running"); });
  EXPECT_EQ(lines_with("THORDATA folder"), std::vector<std::string>{missing});
  EXPECT_EQ(count_of("No Micromate units"), 0u);
  EXPECT_EQ(state_.get(kThordataMissingKey), ordered_json(root_));

  std::filesystem::create_directories(root_);
  run_until([&] { return count_of("No Micromate units") >= 2; });
  EXPECT_EQ(lines_with("THORDATA folder"),
            (std::vector<std::string>{missing, "[info] THORDATA folder " + root_ + " found"}));
  EXPECT_EQ(state_.get(kThordataMissingKey), ordered_json(nullptr));
}

TEST_F(StatusConditions, ForwardingOnWithoutAddressFailsWithAReasonUntilOneIsSet) {
  std::filesystem::create_directories(root_);
  write_config({{"qmr_forward_enabled", true}, {"qmr_url", "  "}});
  for (int run = 0; run < 2; ++run) {
    run_until([&] { return state_.get("status") == ordered_json("running"); });
    EXPECT_EQ(state_.get("qmr_status"), ordered_json("fail"));
    EXPECT_EQ(state_.get(kQmrReasonKey),
              ordered_json("forwarding is on but no QMR server address is set"));
  }
  EXPECT_EQ(lines_with("[qmr]"),
            std::vector<std::string>{"[qmr] forwarding is on but qmr_url is empty: no events are "
                                     "forwarded until a QMR server address is set"});

  write_config({{"qmr_forward_enabled", false}, {"qmr_url", ""}});
  run_until([&] { return state_.get("status") == ordered_json("running"); });
  EXPECT_EQ(state_.get("qmr_status"), ordered_json("disabled"));
  EXPECT_EQ(state_.get(kQmrReasonKey), ordered_json(nullptr));
  EXPECT_EQ(lines_with("[qmr]").back(),
            "[qmr] forwarding without a QMR server address ended: forwarding is off");
  EXPECT_EQ(count_of("[qmr]"), 2u);
}

// The primary server is asked "/health" at the first pass and then every few minutes while
// nothing is pending; a failed upload has it asked at once.
TEST_F(StatusConditions, UnreachableQmrServerIsToldBeforeAnEventIsDue) {
  const int port = test::unused_loopback_port();
  RunValues run = forwarding_run(port);
  std::filesystem::create_directories(root_ + "/P/UM1/TXT");
  std::filesystem::create_directories(dir_.sub("logs"));
  testing::internal::CaptureStdout();
  auto phase = std::make_unique<ForwardingPhase>(run, state_, clock_);

  const std::string down_line =
      "[qmr] QMR server " + run.qmr_url + " unreachable (asked /health): ";
  phase->run_cycle();
  EXPECT_EQ(state_.get("qmr_status"), ordered_json("fail"));
  const std::string reason = state_.get(kQmrReasonKey).value_or("").get<std::string>();
  EXPECT_EQ(reason.rfind("server unreachable: ", 0), 0u) << reason;
  ASSERT_EQ(count_of("unreachable"), 1u);
  EXPECT_EQ(lines_with("unreachable").front().rfind(down_line, 0), 0u);

  // The server comes up: seen at the next probe, not before.
  httplib::Server server;
  int health = 0;
  server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    ++health;
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  server.Post("/db/import/idf_file",
              [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  std::thread serving([&] { server.listen("127.0.0.1", port); });
  ASSERT_TRUE(test::wait_until([&] { return server.is_running(); }, 10s));
  clock_.advance(60s);
  phase->run_cycle();
  EXPECT_EQ(state_.get("qmr_status"), ordered_json("fail"));
  EXPECT_EQ(health, 0);
  clock_.advance(240s);
  phase->run_cycle();
  EXPECT_EQ(health, 1);
  EXPECT_EQ(state_.get("qmr_status"), ordered_json("ok"));
  EXPECT_EQ(state_.get(kQmrReasonKey), ordered_json(nullptr));
  EXPECT_EQ(lines_with("reachable again"),
            std::vector<std::string>{"[qmr] QMR server " + run.qmr_url + " reachable again"});

  // Gone again while an event is due: its failed upload has the server asked at once.
  server.stop();
  serving.join();
  test::write_file(root_ + "/P/UM1/UM1_20240101000000.IDFW", "event");
  test::set_mtime(root_ + "/P/UM1/UM1_20240101000000.IDFW", clock_.now() - 600s);
  test::write_file(root_ + "/P/UM1/TXT/UM1_20240101000000.IDFW.txt", "report");
  test::set_mtime(root_ + "/P/UM1/TXT/UM1_20240101000000.IDFW.txt", clock_.now() - 600s);
  clock_.advance(60s);
  phase->run_cycle();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(state_.get("qmr_status"), ordered_json("fail"));
  EXPECT_EQ(count_of("unreachable"), 2u);
  EXPECT_EQ(
      state_.get(kQmrReasonKey).value_or("").get<std::string>().rfind("server unreachable", 0), 0u);
}

// A live server that is no import server (or a proxy that wants credentials) answers, but not
// 200 on "/health": forwarding stays "unverified" with the reason, told to the log once, shown in
// the heartbeat's "agent" member, until "/health" answers 200.
TEST_F(StatusConditions, QmrServerThatAnswersButNotAsAnImportServerStaysUnverified) {
  struct Case {
    int status;
    std::string reason;
  };
  for (const Case& c :
       {Case{404, "the server answers 404 on /health and may not be an import server"},
        Case{407, "the proxy asks for credentials (HTTP 407)"},
        Case{503, "the server answers HTTP 503 Service Unavailable on /health"}}) {
    SCOPED_TRACE(c.status);
    std::filesystem::remove(log_);
    httplib::Server server;
    std::atomic<int> health_status = c.status;
    server.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
      res.status = health_status;
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    ASSERT_TRUE(test::wait_until([&] { return server.is_running(); }, 10s));
    RunValues run = forwarding_run(port);
    std::filesystem::create_directories(root_);
    StatusRecord state;
    testing::internal::CaptureStdout();
    {
      ForwardingPhase phase(run, state, clock_);
      EXPECT_EQ(state.get(kQmrStatusKey), ordered_json("ready"));
      phase.run_cycle();
      EXPECT_EQ(state.get(kQmrStatusKey), ordered_json("unverified"));
      EXPECT_EQ(state.get(kQmrReasonKey), ordered_json(c.reason));
      const ordered_json agent = agent_member(state);
      EXPECT_EQ(agent["qmr"]["state"], "unverified");
      EXPECT_EQ(agent["qmr"]["reason"], c.reason);
      // Asked again a probe interval later: the same answer is not told again.
      clock_.advance(301s);
      phase.run_cycle();
      EXPECT_EQ(state.get(kQmrStatusKey), ordered_json("unverified"));
      EXPECT_EQ(count_of("unverified"), 1u);
      EXPECT_EQ(lines_with("unverified").front(), "[qmr] QMR server " + run.qmr_url +
                                                      " unverified: " + c.reason +
                                                      "; events may not arrive");
      health_status = 200;
      clock_.advance(301s);
      phase.run_cycle();
      EXPECT_EQ(state.get(kQmrStatusKey), ordered_json("ok"));
      EXPECT_EQ(state.get(kQmrReasonKey), ordered_json(nullptr));
      EXPECT_EQ(lines_with("confirmed"),
                std::vector<std::string>{"[qmr] QMR server " + run.qmr_url +
                                         " confirmed: /health answered 200"});
    }
    testing::internal::GetCapturedStdout();
    server.stop();
    serving.join();
  }
}

// What was said survives a new ConditionLog on the same record; a new line for the same
// condition counts as a change.
TEST(ConditionLog, BeginsAndEndsOncePerChange) {
  StatusRecord state;
  std::vector<std::string> written;
  const auto writer = [&](const std::string& line) { written.push_back(line); };
  ConditionLog(state, writer).begin("x", "x broke: a");
  ConditionLog log(state, writer);
  log.begin("x", "x broke: a");
  log.begin("x", "x broke: b");
  log.end("y", "y fine");
  EXPECT_TRUE(log.is_on("x"));
  log.end("x", "x fine");
  log.end("x", "x fine");
  EXPECT_EQ(written, (std::vector<std::string>{"x broke: a", "x broke: b", "x fine"}));
}

}  // namespace
}  // namespace varnock
