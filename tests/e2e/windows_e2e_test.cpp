// The Windows agent (cross-built, run under Wine) against the reference server, beside the Linux
// agent on the same tree and configuration: the same heartbeat document and the same forward
// state file. Runs when scripts/test has built the Windows programs (VARNOCK_WINDOWS_BIN_DIR) and
// made a Wine prefix (WINEPREFIX).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "agent_config.h"
#include "agent_process.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/times.h"
#include "diagnostics/diagnostics_file.h"
#include "loopback_server.h"
#include "platform/http.h"
#include "temp_dir.h"
#include "text_search.h"
#include "wine.h"

namespace varnock {

using test::wine_path;
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

size_t count_of(const ordered_json& state, const char* key) {
  return state.contains(key) ? state[key].size() : 0;
}

// What differs by platform or by run only: the times the state was written, and the tree's
// spelling in unit log paths.
std::string without_forward_times(const std::string& state) {
  return std::regex_replace(state, std::regex("\"forwarded_at\": \"[^\"]*\""),
                            "\"forwarded_at\": \"-\"");
}

ordered_json comparable_heartbeat(ordered_json doc, const std::string& root) {
  doc.erase("generated_at");
  doc.erase("log_tail");
  doc.erase("agent");  // the platform, free space and the clock's offset differ
  for (auto& unit : doc["units"]) {
    std::string p = unit["mlg_path"].get<std::string>();
    if (p.rfind(wine_path(root), 0) == 0) {
      p = root + p.substr(wine_path(root).size());
      std::replace(p.begin(), p.end(), '\\', '/');
    }
    unit["mlg_path"] = p;
    unit.erase("age_minutes");  // the two agents run a little apart
  }
  return doc;
}

class WindowsAgentUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto wine = test::wine_setup();
    if (!wine) GTEST_SKIP() << test::kNoWineSetup;
    agent_exe_ = join_path(wine->bin_dir, "varnock-agent.exe");
    wine_local_ = wine->local_app_data();
    wine_home_ = wine->user_home;
    std::filesystem::remove_all(wine_local_ + "/Varnock");
  }
  void TearDown() override {
    if (!wine_local_.empty()) std::filesystem::remove_all(wine_local_ + "/Varnock");
  }

  ordered_json config(const std::string& root, const test::DevServerProcess& server) const {
    ordered_json cfg = {{"thordata_path", root},
                        {"scan_interval", 1},
                        {"api_url", server.base_url() + "/api/series4/heartbeat"},
                        {"api_interval", 1},
                        {"source_id", "e2e-station"},
                        {"local_timezone", "America/New_York"}};
    test::set_quick_forwarding(cfg, server.base_url());
    cfg["qmr_missing_report_grace_seconds"] = 2;
    return cfg;
  }

  // Runs `agent` until the server has a heartbeat and the event, then a few cycles more.
  static void run_until_done(test::Process& agent, const test::DevServerProcess& server) {
    ASSERT_TRUE(test::wait_until(
        [&] {
          const auto s = test::dev_server_state(server.base_url());
          return count_of(s, "heartbeats") > 0 && count_of(s, "events") > 0;
        },
        60s))
        << agent.stdout_text() << agent.stderr_text();
    std::this_thread::sleep_for(3s);
  }

  std::string agent_exe_;
  std::string wine_local_;
  std::string wine_home_;
  test::TempDir dir_;
  std::string root_ = dir_.sub("THORDATA");
};

TEST_F(WindowsAgentUnderWine, SameHeartbeatAndForwardStateAsTheLinuxAgent) {
  // Unit log and event written in the repeated hour of New York's autumn change, with a fraction.
  const auto in_fold = std::chrono::sys_days(std::chrono::year(2023) / 11 / 5) + 6h + 30min + 250ms;
  const std::string unit = join_path(root_, "Quarry N\xc3\xb6rth/UM11719");
  test::write_file(join_path(unit, "UM11719_20231105013000.MLG"), "log");
  test::set_mtime(join_path(unit, "UM11719_20231105013000.MLG"), in_fold);
  const std::string event = "UM11719_20240301000000.IDFW";
  test::write_file(join_path(unit, event), "binary of the event");
  test::write_file(join_path(unit, "TXT/" + event + ".txt"), "its report");

  test::DevServerProcess linux_server;
  test::write_file(join_path(dir_.sub("local"), "Varnock/config.json"),
                   json_pretty_crlf(config(root_, linux_server)));
  {
    test::ProcessOptions options = test::agent_options(dir_);
    options.env["TZ"] = "America/New_York";
    auto agent =
        std::make_unique<test::Process>(join_path(VARNOCK_BIN_DIR, "varnock-agent"), options);
    run_until_done(*agent, linux_server);
    test::interrupt_and_expect_clean_exit(*agent);
  }

  test::DevServerProcess wine_server;
  test::write_file(wine_local_ + "/Varnock/config.json",
                   json_pretty_crlf(config(wine_path(root_), wine_server)));
  test::ProcessOptions options;
  options.args = {agent_exe_};
  options.env = {{"TZ", "America/New_York"}};
  options.working_dir = dir_.str();
  test::Process agent("/usr/bin/wine", options);
  run_until_done(agent, wine_server);
  const ordered_json on_windows = test::dev_server_state(wine_server.base_url());
  const ordered_json on_linux = test::dev_server_state(linux_server.base_url());
  // Wine turns the interrupt into a console Ctrl-C event.
  agent.send_signal(SIGINT);
  const auto status = agent.wait(20s);
  EXPECT_TRUE(status && status->success()) << agent.stdout_text() << agent.stderr_text();

  ASSERT_EQ(count_of(on_windows, "events"), 1u) << on_windows.dump(2);
  EXPECT_EQ(on_windows["events"][0]["id"], event);
  EXPECT_TRUE(on_windows["events"][0]["has_report"].get<bool>());
  EXPECT_EQ(on_windows["import_requests"], 1);

  const auto windows_heartbeat = on_windows["heartbeats"].back()["document"];
  const auto linux_heartbeat = on_linux["heartbeats"].back()["document"];
  EXPECT_EQ(windows_heartbeat["units"][0]["last_call"], "2023-11-05T06:30:00Z");
  EXPECT_EQ(comparable_heartbeat(windows_heartbeat, root_).dump(2),
            comparable_heartbeat(linux_heartbeat, root_).dump(2));
  EXPECT_EQ(windows_heartbeat["agent"]["platform"], "windows");
  EXPECT_EQ(linux_heartbeat["agent"]["platform"], "linux");

  const std::string linux_state =
      test::read_file(join_path(dir_.sub("local"), "Varnock/agent_logs/varnock_forwarded.json"));
  const std::string windows_state =
      test::read_file(wine_local_ + "/Varnock/agent_logs/varnock_forwarded.json");
  ASSERT_FALSE(linux_state.empty());
  EXPECT_EQ(without_forward_times(windows_state), without_forward_times(linux_state));
}

// The desk's view of a workstation under Wine: the heartbeat's "agent" member names a QMR
// address that reaches a web server which is no import server, and a clock two days ahead of the
// backend; `--check` fails both (status 1), a log on a drive that is not there too, and a
// THORDATA folder not found only warns (status 2).
TEST_F(WindowsAgentUnderWine, AgentStateInTheHeartbeatAndCheckStatusForScripts) {
  test::DevServerProcess backend({"--date-offset", "-172800"});
  std::filesystem::create_directories(root_);
  ordered_json cfg = {{"thordata_path", wine_path(root_)},
                      {"scan_interval", 1},
                      {"api_url", backend.base_url() + "/api/series4/heartbeat"},
                      {"api_interval", 1},
                      {"local_timezone", "UTC"},
                      {"update_source", "disabled"},
                      {"qmr_forward_enabled", true},
                      {"qmr_url", backend.base_url() + "/not-an-import-server"}};
  test::write_file(wine_local_ + "/Varnock/config.json", json_pretty_crlf(cfg));
  test::ProcessOptions options;
  options.args = {agent_exe_};
  options.working_dir = dir_.str();
  ordered_json agent_state;
  {
    test::Process agent("/usr/bin/wine", options);
    const bool seen = test::wait_until(
        [&] {
          const ordered_json state = test::dev_server_state(backend.base_url());
          if (count_of(state, "heartbeats") == 0) return false;
          agent_state = state["heartbeats"][0]["document"].value("agent", ordered_json());
          return agent_state.is_object() && agent_state["qmr"]["state"] == "unverified" &&
                 agent_state["qmr"].value("reason", "") != "no forward pass yet" &&
                 agent_state["clock"]["state"] == "warning";
        },
        90s);
    agent.send_signal(SIGINT);
    agent.wait(20s);
    ASSERT_TRUE(seen) << agent_state.dump(1) << agent.stdout_text() << agent.stderr_text();
  }
  EXPECT_EQ(agent_state["platform"], "windows");
  EXPECT_EQ(agent_state["qmr"]["reason"],
            "the server answers 404 on /health and may not be an import server");
  EXPECT_EQ(agent_state["clock"]["reason"], "the clock is 2 d 0 h ahead of the backend");

  const std::string config = join_path(dir_.sub("deploy"), "config.json");
  auto check = [&](const ordered_json& changes, std::vector<std::string> extra) {
    ordered_json c = cfg;
    for (const auto& [key, value] : changes.items()) c[key] = value;
    test::write_file(config, json_pretty_crlf(c));
    test::ProcessOptions o;
    o.args = {agent_exe_, "--check", "--config", wine_path(config)};
    o.args.insert(o.args.end(), extra.begin(), extra.end());
    o.working_dir = dir_.str();
    test::Process run("/usr/bin/wine", o);
    const auto status = run.wait(120s);
    EXPECT_TRUE(status && status->exited);
    return std::pair{status ? status->code : -1, run.stdout_text()};
  };
  auto [code, out] = check(ordered_json::object(), {});
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("FAILED   clock: the clock is 2 d 0 h ahead of the backend"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("may not be an import server"), std::string::npos) << out;
  std::tie(code, out) = check({{"thordata_path", "Q:\\THORDATA"}}, {"--offline"});
  EXPECT_EQ(code, 2) << out;
  EXPECT_NE(out.find("\nAll checks passed, with warnings."), std::string::npos) << out;
  std::tie(code, out) = check({{"log_file", "Q:\\nowhere\\varnock.log"}}, {"--offline"});
  EXPECT_EQ(code, 1) << out;
  EXPECT_NE(out.find("FAILED   log file Q:\\nowhere\\varnock.log: "), std::string::npos) << out;
}

// The proxy of the user's Windows settings (Internet Options: DefaultConnectionSettings, which
// Wine reads too) carries the requests; without one they go direct.
class UserProxySetting {
 public:
  // Sets a named proxy, `host:port`, with no exceptions.
  explicit UserProxySetting(const std::string& proxy) {
    auto dword = [](uint32_t v) {
      char hex[9];
      std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", v & 0xff, (v >> 8) & 0xff,
                    (v >> 16) & 0xff, v >> 24);
      return std::string(hex);
    };
    // Header (magic 0x46, a counter, flags: a named proxy), then the proxy, the exceptions and
    // the setup script's address, each as a length and its bytes.
    std::string data = dword(0x46) + dword(0) + dword(2) + dword(proxy.size());
    for (unsigned char c : proxy) data += dword(c).substr(0, 2);
    data += dword(0) + dword(0);
    run_reg({"add", kKey, "/v", "DefaultConnectionSettings", "/t", "REG_BINARY", "/d", data, "/f"});
  }
  ~UserProxySetting() { run_reg({"delete", kKey, "/v", "DefaultConnectionSettings", "/f"}); }
  UserProxySetting(const UserProxySetting&) = delete;
  UserProxySetting& operator=(const UserProxySetting&) = delete;

 private:
  static constexpr const char* kKey =
      R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections)";
  static void run_reg(std::vector<std::string> args) {
    args.insert(args.begin(), "reg");
    test::ProcessOptions options;
    options.args = std::move(args);
    test::Process reg("/usr/bin/wine", options);
    const auto status = reg.wait(60s);
    EXPECT_TRUE(status && status->success()) << reg.stdout_text() << reg.stderr_text();
  }
};

TEST_F(WindowsAgentUnderWine, CheckGoesDirectOrThroughTheUsersProxy) {
  test::DevServerProcess server;
  std::mutex mutex;
  std::vector<std::string> proxied;
  test::LoopbackServer proxy([&](httplib::Server& s) {
    s.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      proxied.push_back(req.get_header_value("Host") + req.path);
      res.set_content("{}", "application/json");
    });
  });
  const std::string config = join_path(dir_.sub("deploy"), "config.json");
  std::filesystem::create_directories(root_);  // a folder not found would make it a warning
  auto check = [&](const std::string& api_url, bool passes = true) {
    test::write_file(config, json_pretty_crlf(ordered_json{{"thordata_path", wine_path(root_)},
                                                           {"api_url", api_url},
                                                           {"update_source", "disabled"}}));
    test::ProcessOptions options;
    options.args = {agent_exe_, "--check", "--config", wine_path(config)};
    options.working_dir = dir_.str();
    test::Process agent("/usr/bin/wine", options);
    const auto status = agent.wait(120s);
    EXPECT_TRUE(status && status->exited && status->success() == passes)
        << agent.stdout_text() << agent.stderr_text();
    return agent.stdout_text();
  };

  const std::string direct = server.base_url() + "/api/series4/heartbeat";
  EXPECT_NE(check(direct).find("OK       heartbeat " + direct + ": HTTP 200"), std::string::npos);
  EXPECT_EQ(count_of(test::dev_server_state(server.base_url()), "heartbeats"), 1u);

  const std::string elsewhere =
      "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/api/series4/heartbeat";
  {
    UserProxySetting setting("127.0.0.1:" + std::to_string(proxy.port()));
    EXPECT_NE(check(elsewhere).find("OK       heartbeat " + elsewhere + ": HTTP 200"),
              std::string::npos);
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(proxied, std::vector<std::string>{elsewhere.substr(7)});
  }

  // A proxy that is down fails every server: the line names it, so nobody hunts the server.
  const std::string dead_proxy = "127.0.0.1:" + std::to_string(test::unused_loopback_port());
  UserProxySetting setting(dead_proxy);
  const std::string out = check(direct, false);
  EXPECT_NE(out.find("FAILED   heartbeat " + direct + ": "), std::string::npos) << out;
  EXPECT_NE(out.find("(through the proxy " + dead_proxy + ")"), std::string::npos) << out;
}

// `--diagnostics` as the Windows program writes it: the log's tail and the masked settings, the
// Windows version, the installer's setup log from the user's temporary folder, and the proxy of
// the user's settings; no password anywhere.
TEST_F(WindowsAgentUnderWine, DiagnosticsFileHoldsTheLogTailTheSetupLogAndNoPassword) {
  const std::string dead = "127.0.0.1:" + std::to_string(test::unused_loopback_port());
  const std::string varnock = wine_local_ + "/Varnock";
  std::string log;
  for (int n = 1; n <= 100000; ++n) {
    log += "2026-01-01T00:00:00+00:00 [info] log line " + std::to_string(1000000 + n) + "\r\n";
  }
  test::write_file(varnock + "/agent_logs/varnock.log", log);
  test::write_file(varnock + "/config.json",
                   json_pretty_crlf(ordered_json{
                       {"thordata_path", wine_path(root_)},
                       {"api_url", "http://ops:S3cretPw7@" + dead + "/api/series4/heartbeat"},
                       {"update_source", "disabled"},
                       {"proxy_password", "Pr0xyP4ssword"}}));
  // Wine's %TEMP% is the user's folder's "Temp".
  const std::string setup_log = wine_home_ + "/Temp/varnock-setup.log";
  const std::string setup_before = test::read_file(setup_log);
  test::write_file(setup_log, "Varnock 0.4.1 setup started with: /S\r\n");
  const std::string proxy = "127.0.0.1:" + std::to_string(test::unused_loopback_port());
  UserProxySetting setting(proxy);

  const std::string file = dir_.sub("diagnostics.txt");
  test::ProcessOptions options;
  options.args = {agent_exe_, "--diagnostics", wine_path(file)};
  options.working_dir = dir_.str();
  test::Process agent("/usr/bin/wine", options);
  const auto status = agent.wait(120s);
  if (setup_before.empty()) {
    std::filesystem::remove(setup_log);
  } else {
    test::write_file(setup_log, setup_before);
  }
  ASSERT_TRUE(status && status->exited) << agent.stdout_text() << agent.stderr_text();
  EXPECT_EQ(status->code, 0) << agent.stdout_text() << agent.stderr_text();
  const std::string text = test::read_file(file);
  for (const std::string& want :
       {std::string("Platform: windows"), std::string("System: Windows "),
        std::string("log line 1100000"), std::string("log line 1099001"),
        "\"api_url\": \"http://ops:***@" + dead + "/api/series4/heartbeat\"",
        std::string("\"proxy_password\": \"***\""),
        std::string("Varnock 0.4.1 setup started with: /S"),
        proxy + " (the user's proxy settings)"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text.substr(0, 4000);
  }
  EXPECT_EQ(text.find("log line 1099000"), std::string::npos);
  EXPECT_LE(text.size(), kDiagnosticsMaxBytes);
  for (const char* secret : {"S3cretPw7", "Pr0xyP4ssword"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

// A server that drops each kept-alive connection when the next request arrives on it costs no
// heartbeat: WinHTTP's request goes once more, on a new connection.
TEST_F(WindowsAgentUnderWine, ADroppedKeptAliveConnectionFailsNoHeartbeat) {
  test::RawLoopbackServer server(
      test::RawBehaviour::AnswerOnceThenResetOnReuse,
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}");
  std::filesystem::create_directories(root_);
  test::write_file(
      wine_local_ + "/Varnock/config.json",
      json_pretty_crlf(ordered_json{{"thordata_path", wine_path(root_)},
                                    {"scan_interval", 1},
                                    {"api_url", server.base_url() + "/api/series4/heartbeat"},
                                    {"api_interval", 1},
                                    {"update_source", "disabled"}}));
  test::ProcessOptions options;
  options.args = {agent_exe_};
  options.working_dir = dir_.str();
  test::Process agent("/usr/bin/wine", options);
  const auto heartbeats = [&] { return test::count_of(agent.stdout_text(), "[API] POST success"); };
  EXPECT_TRUE(test::wait_until([&] { return heartbeats() >= 6; }, 60s)) << agent.stdout_text();
  agent.send_signal(SIGINT);
  EXPECT_TRUE(agent.wait(20s).has_value());
  const std::string out = agent.stdout_text();
  EXPECT_EQ(out.find("POST failed"), std::string::npos) << out;
  // Every heartbeat after the first found its connection dropped and took a new one.
  EXPECT_GE(server.connections(), 5) << out;
}

// One forwarder per state file and a state that follows a change of log_file, on Windows: a
// second agent pauses with the reason, the seeding tool refuses the state while an agent holds it,
// and after log_file moves nothing is sent twice. A state folder on a drive that does not exist is
// reported with the system's reason.
TEST_F(WindowsAgentUnderWine, OneForwarderPerStateAndTheStateFollowsTheLog) {
  const std::string unit = join_path(root_, "Bridge/UM11719");
  auto event = [&](const std::string& name) {
    test::write_file(join_path(unit, name), "binary " + name);
    test::write_file(join_path(unit, "TXT/" + name + ".txt"), "report of " + name);
  };
  event("UM11719_20240301000000.IDFW");
  test::DevServerProcess server;
  test::DevServerProcess mirror;
  ordered_json cfg = config(wine_path(root_), server);
  cfg.erase("api_url");
  const std::string config_path = wine_local_ + "/Varnock/config.json";
  test::write_file(config_path, json_pretty_crlf(cfg));
  auto start = [&](const std::string& exe, std::vector<std::string> args = {}) {
    test::ProcessOptions options;
    options.args = {exe};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.working_dir = dir_.str();
    return std::make_unique<test::Process>("/usr/bin/wine", options);
  };
  auto stop = [](test::Process& agent) {
    agent.send_signal(SIGINT);
    const auto status = agent.wait(20s);
    EXPECT_TRUE(status && status->success()) << agent.stdout_text() << agent.stderr_text();
  };
  auto events = [&](const test::DevServerProcess& s) {
    return count_of(test::dev_server_state(s.base_url()), "events");
  };
  // Another spelling of the agent's state path: the lock is the file's, whatever its name.
  const std::string state = wine_path(wine_local_ + "/Varnock/agent_logs/varnock_forwarded.json");
  {
    auto first = start(agent_exe_);
    ASSERT_TRUE(test::wait_until([&] { return events(server) == 1; }, 60s))
        << first->stdout_text() << first->stderr_text();
    auto second = start(agent_exe_);
    ASSERT_TRUE(
        second->wait_for_stdout("is in use by another Varnock process; forwarding paused", 60s))
        << second->stdout_text() << second->stderr_text();
    auto seed = start(join_path(std::filesystem::path(agent_exe_).parent_path().string(),
                                "varnock-forwarder.exe"),
                      {"--seed-state", "--thordata", wine_path(root_), "--state", state});
    const auto seeded = seed->wait(60s);
    ASSERT_TRUE(seeded && seeded->exited);
    EXPECT_EQ(seeded->code, 1) << seed->stdout_text() << seed->stderr_text();
    EXPECT_NE(seed->stderr_text().find("is in use by another Varnock process"), std::string::npos)
        << seed->stderr_text();
    stop(*first);
    stop(*second);
  }
  EXPECT_EQ(test::dev_server_state(server.base_url())["import_requests"], 1);

  const std::string new_log = dir_.sub("elsewhere/varnock.log");
  cfg["log_file"] = wine_path(new_log);
  cfg["mirror_qmr_url"] = mirror.base_url();
  cfg["mirror_qmr_state_file"] = "Q:\\nowhere\\mirror.json";
  test::write_file(config_path, json_pretty_crlf(cfg));
  event("UM11719_20240302000000.IDFW");
  auto agent = start(agent_exe_);
  ASSERT_TRUE(test::wait_until([&] { return events(server) == 2; }, 60s))
      << agent->stdout_text() << agent->stderr_text();
  std::this_thread::sleep_for(3s);
  stop(*agent);
  EXPECT_EQ(test::dev_server_state(server.base_url())["import_requests"], 2);
  EXPECT_EQ(events(mirror), 0u);
  const std::string log = test::read_file(new_log);
  EXPECT_NE(log.find("[qmr] forward state moved from "), std::string::npos) << log;
  // The folder as typed: one backslash, as in the path before it.
  EXPECT_NE(log.find("[mirror] forward state Q:\\nowhere\\mirror.json cannot be used: cannot "
                     "create folder \"Q:\\nowhere\": "),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("too long"), std::string::npos) << log;
  EXPECT_TRUE(std::filesystem::exists(join_path(dir_.sub("elsewhere"), "varnock_forwarded.json")));
}

}  // namespace
}  // namespace varnock
