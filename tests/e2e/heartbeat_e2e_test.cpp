// varnock-agent and varnock-devserver as real processes: the heartbeat and the event upload as
// the reference server receives them.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/times.h"
#include "loopback_server.h"
#include "platform/http.h"
#include "temp_dir.h"
#include "text_search.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;
using test::count_of;

class AgentAgainstDevServer : public ::testing::Test {
 protected:
  std::string config_dir() const { return join_path(dir_.sub("local"), "Varnock"); }
  std::string log_path() const {
    return join_path(join_path(config_dir(), "agent_logs"), "varnock.log");
  }
  std::string unit_folder() const { return join_path(join_path(root_, "Quarry North"), "UM11719"); }

  void write_config(const ordered_json& extra) {
    ordered_json cfg = {{"thordata_path", root_},
                        {"scan_interval", 1},
                        {"source_id", "e2e-station"},
                        {"local_timezone", "UTC"}};
    for (const auto& [key, value] : extra.items()) cfg[key] = value;
    test::write_file(join_path(config_dir(), "config.json"), json_pretty_crlf(cfg));
  }

  std::unique_ptr<test::Process> start_agent() { return test::start_agent(dir_); }
  static void stop(test::Process& agent) { test::interrupt_and_expect_clean_exit(agent); }

  test::TempDir dir_;
  std::string root_ = dir_.sub("THORDATA");
};

TEST_F(AgentAgainstDevServer, HeartbeatAndEventArriveAtTheServer) {
  test::DevServerProcess server;
  const TimePoint last_call =
      std::chrono::floor<seconds>(std::chrono::system_clock::now() - std::chrono::minutes(42));
  const std::string mlg = join_path(unit_folder(), "UM11719_20240101000000.MLG");
  test::write_file(mlg, "");
  test::set_mtime(mlg, last_call);
  const std::string binary = join_path(unit_folder(), "UM11719_20240101000000.IDFW");
  const std::string report =
      join_path(join_path(unit_folder(), "TXT"), "UM11719_20240101000000.IDFW.txt");
  test::write_file(binary, std::string("\0\x01wave\r\n--data", 13));
  test::write_file(report, "Peak Particle Velocity: 1.25 mm/s\r\n");
  for (const auto& p : {binary, report}) test::set_mtime(p, last_call);
  write_config({{"api_url", server.base_url() + "/api/series4/heartbeat"},
                {"qmr_forward_enabled", true},
                {"qmr_url", server.base_url() + "/"}});

  auto agent = start_agent();
  ordered_json state;
  ASSERT_TRUE(test::wait_until(
      [&] {
        state = test::dev_server_state(server.base_url());
        return state.contains("heartbeats") && !state["heartbeats"].empty() &&
               !state["events"].empty();
      },
      seconds(30)))
      << agent->stdout_text() << agent->stderr_text();
  stop(*agent);

  const ordered_json& hb = state["heartbeats"][0];
  EXPECT_EQ(hb["source_id"].get<std::string>(), "e2e-station");
  EXPECT_EQ(hb["content_type"].get<std::string>(), "application/json");
  const ordered_json& doc = hb["document"];
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"source_id", "source_type", "version", "generated_at",
                                            "units", "log_tail", "agent"}));
  EXPECT_EQ(doc["agent"]["version"], "0.4.1");
  EXPECT_EQ(doc["agent"]["thordata"], ordered_json({{"state", "ok"}}));
  EXPECT_EQ(doc["version"].get<std::string>(), "0.4.1");
  ASSERT_EQ(doc["units"].size(), 1u);
  const ordered_json& unit = doc["units"][0];
  EXPECT_EQ(unit["unit_id"].get<std::string>(), "UM11719");
  EXPECT_EQ(unit["last_call"].get<std::string>(), format_utc_seconds(last_call));
  EXPECT_EQ(unit["age_minutes"].get<int>(), 42);
  EXPECT_EQ(unit["mlg_path"].get<std::string>(), mlg);
  EXPECT_EQ(unit["project_hint"].get<std::string>(), "Quarry North");
  // The tail is read after the cycle's unit lines went to the log.
  ASSERT_TRUE(doc["log_tail"].is_array());
  EXPECT_NE(json_one_line(doc["log_tail"]).find("UM11719  Age: 0h 42m"), std::string::npos)
      << doc["log_tail"].dump();
  EXPECT_NE(agent->stdout_text().find("[API] POST success: 200\n"), std::string::npos);

  ASSERT_EQ(state["events"].size(), 1u);
  const ordered_json& event = state["events"][0];
  EXPECT_EQ(event["id"].get<std::string>(), "UM11719_20240101000000.IDFW");
  EXPECT_EQ(event["serial_param"].get<std::string>(), "UM11719");
  EXPECT_TRUE(event["has_report"].get<bool>());
  EXPECT_EQ(test::read_file(std::filesystem::path(server.data_dir()) / "events" / "UM11719" /
                            "UM11719_20240101000000.IDFW"),
            test::read_file(binary));
}

// What the desk sees of a workstation whose QMR address reaches a live web server that is no
// import server, and whose clock is two days ahead of the backend: both in the heartbeat's
// "agent" member, with the texts the log has once. The setting leaves the member out.
TEST_F(AgentAgainstDevServer, HeartbeatCarriesTheAgentsOwnState) {
  test::DevServerProcess backend({"--date-offset", "-172800"});
  test::DevServerProcess wrong_server;
  std::filesystem::create_directories(root_);
  write_config({{"api_url", backend.base_url() + "/api/series4/heartbeat"},
                {"api_interval", 1},
                {"qmr_forward_enabled", true},
                {"qmr_url", wrong_server.base_url() + "/not-an-import-server"}});
  auto agent = start_agent();
  ordered_json agent_state;
  const bool seen = test::wait_until(
      [&] {
        const ordered_json state = test::dev_server_state(backend.base_url());
        if (!state.contains("heartbeats") || state["heartbeats"].empty()) return false;
        const ordered_json& doc = state["heartbeats"][0]["document"];
        if (!doc.contains("agent")) return false;
        agent_state = doc["agent"];
        return agent_state["qmr"]["state"] == "unverified" &&
               agent_state["qmr"].contains("reason") &&
               agent_state["qmr"]["reason"] != "no forward pass yet" &&
               agent_state["clock"]["state"] == "warning";
      },
      seconds(30));
  stop(*agent);
  ASSERT_TRUE(seen) << agent_state.dump() << agent->stdout_text();
  EXPECT_EQ(agent_state["qmr"]["reason"],
            "the server answers 404 on /health and may not be an import server");
  EXPECT_EQ(agent_state["clock"]["reason"], "the clock is 2 d 0 h ahead of the backend");
  EXPECT_NEAR(agent_state["clock"]["offset_seconds"].get<double>(), 172800, 5);
  EXPECT_EQ(agent_state["heartbeat"]["state"], "ok");
  EXPECT_EQ(agent_state["log"]["state"], "ok");
  EXPECT_EQ(agent_state["platform"], "linux");
  const std::string log = test::read_file(log_path());
  EXPECT_EQ(count_of(log, "may not be an import server"), 1u) << log;
  EXPECT_EQ(count_of(log, "[clock] the clock is 2 d 0 h ahead of the backend"), 1u) << log;

  write_config({{"api_url", backend.base_url() + "/api/series4/heartbeat"},
                {"heartbeat_agent_state", false}});
  auto quiet = start_agent();
  ordered_json doc;
  ASSERT_TRUE(test::wait_until(
      [&] {
        doc = test::dev_server_state(backend.base_url())["heartbeats"][0]["document"];
        return !doc.contains("agent");
      },
      seconds(30)))
      << doc.dump();
  stop(*quiet);
}

// A proxy that asks every request for credentials: the heartbeat fails, and forwarding is not
// shown as working beside it but as unverified, with the proxy named as the reason.
TEST_F(AgentAgainstDevServer, AProxyAskingForCredentialsLeavesForwardingUnverified) {
  test::LoopbackServer proxy([](httplib::Server& s) {
    const auto ask = [](const httplib::Request&, httplib::Response& res) {
      res.status = 407;
      res.set_header("Proxy-Authenticate", "Basic realm=\"office\"");
    };
    s.Get(".*", ask);
    s.Post(".*", ask);
  });
  std::filesystem::create_directories(root_);
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  write_config({{"api_url", elsewhere + "/api/series4/heartbeat"},
                {"qmr_forward_enabled", true},
                {"qmr_url", elsewhere}});
  test::ProcessOptions options = test::agent_options(dir_);
  options.env["http_proxy"] = "http://127.0.0.1:" + std::to_string(proxy.port());
  options.env["no_proxy"] = std::nullopt;
  options.env["NO_PROXY"] = std::nullopt;
  test::Process agent(test::built_program("varnock-agent"), options);
  const std::string line = "[qmr] QMR server " + elsewhere +
                           " unverified: the proxy asks for credentials (HTTP 407); events may not "
                           "arrive";
  const bool seen = test::wait_until(
      [&] { return count_of(test::read_file(log_path()), line) > 0; }, seconds(30));
  stop(agent);
  EXPECT_TRUE(seen) << test::read_file(log_path()) << agent.stdout_text();
  EXPECT_NE(agent.stdout_text().find("[API] POST failed: HTTP 407"), std::string::npos)
      << agent.stdout_text();
}

TEST_F(AgentAgainstDevServer, HeartbeatUrlOfOnlySpacesFailsEveryCycleAndNothingIsForwarded) {
  test::DevServerProcess server;
  const std::string binary = join_path(unit_folder(), "UM11719_20240101000000.IDFH");
  test::write_file(binary, "histogram");
  test::set_mtime(binary, std::chrono::system_clock::now() - std::chrono::hours(1));
  write_config({{"api_url", "   "},
                {"mirror_api_url", server.base_url() + "/api/series4/heartbeat"},
                {"qmr_forward_enabled", true},
                {"qmr_url", server.base_url()}});

  auto agent = start_agent();
  const std::string line = "[loop-error] Invalid URL '': No scheme supplied\n";
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string out = agent->stdout_text();
        const auto first = out.find(line);
        return first != std::string::npos && out.find(line, first + 1) != std::string::npos;
      },
      seconds(30)))
      << agent->stdout_text();
  stop(*agent);
  const ordered_json state = test::dev_server_state(server.base_url());
  EXPECT_TRUE(state["heartbeats"].empty()) << state.dump();
  EXPECT_EQ(state["import_requests"].get<int>(), 0);
  EXPECT_NE(
      test::read_file(log_path()).find(" [loop-error] Invalid URL '': No scheme supplied\r\n"),
      std::string::npos);
}

// A tray user reads reasons in the agent log only: a heartbeat that keeps failing is written
// there once with its reason, and its recovery once, however many cycles each lasts.
TEST_F(AgentAgainstDevServer, HeartbeatFailureAndRecoveryReachTheLogOncePerChange) {
  struct Case {
    const char* name;
    std::vector<std::string> failing_server;  // empty: nothing listens
    const char* reason;                       // part of the failing line
  };
  const Case cases[] = {
      {"refused connection", {}, "Couldn't connect to server"},
      {"HTTP 404",
       {"--fail-status", "404", "--fault-on", "heartbeats"},
       "HTTP 404 Not Found for url: http://ops:***@127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(log_path());
    const int port = test::unused_loopback_port();
    const std::string port_text = std::to_string(port);
    std::unique_ptr<test::DevServerProcess> failing;
    if (!c.failing_server.empty()) {
      std::vector<std::string> args = c.failing_server;
      args.insert(args.end(), {"--port", port_text});
      failing = std::make_unique<test::DevServerProcess>(args);
    }
    write_config(
        {{"api_url", "http://ops:hunter2@127.0.0.1:" + port_text + "/api/series4/heartbeat"},
         {"api_interval", 1}});
    auto agent = start_agent();
    // Several failed cycles, one line.
    ASSERT_TRUE(test::wait_until(
        [&] { return count_of(agent->stdout_text(), "[API] POST failed") >= 3; }, seconds(60)))
        << agent->stdout_text();
    failing.reset();
    test::DevServerProcess working({"--port", port_text});
    ASSERT_TRUE(test::wait_until(
        [&] { return count_of(agent->stdout_text(), "[API] POST success: 200") >= 3; },
        seconds(60)))
        << agent->stdout_text();
    stop(*agent);

    const std::string log = test::read_file(log_path());
    std::vector<std::string> failing_lines;
    for (auto at = log.find("[api] heartbeat failing since "); at != std::string::npos;
         at = log.find("[api] heartbeat failing since ", at + 1)) {
      failing_lines.push_back(log.substr(at, log.find('\r', at) - at));
    }
    // Between the failing server and the working one the connection may be refused for a moment:
    // a new reason, a second line. Never one per failed cycle.
    ASSERT_FALSE(failing_lines.empty()) << log;
    EXPECT_LE(failing_lines.size(), c.failing_server.empty() ? 1u : 2u) << log;
    EXPECT_NE(failing_lines[0].find(c.reason), std::string::npos) << failing_lines[0];
    if (failing_lines.size() == 2) {
      EXPECT_NE(failing_lines[1].find("Couldn't connect to server"), std::string::npos)
          << failing_lines[1];
    }
    EXPECT_EQ(count_of(log, " [api] heartbeat working again\r\n"), 1u) << log;
    EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
    EXPECT_LT(log.find("[api] heartbeat failing since "),
              log.find("[api] heartbeat working again"));
  }
}

}  // namespace
}  // namespace varnock
