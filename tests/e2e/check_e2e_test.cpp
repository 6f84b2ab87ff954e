// `varnock-agent --check` as a real process against the reference server: what it prints for a
// configuration that works and for ones that do not, and its exit status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "loopback_server.h"
#include "platform/http.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

int heartbeats_received(const test::DevServerProcess& server) {
  const ordered_json state = test::dev_server_state(server.base_url());
  return state.contains("heartbeats") ? static_cast<int>(state["heartbeats"].size()) : -1;
}

TEST(AgentCheck, SaysPerItemWhetherItWorksAndExitsWithTheVerdict) {
  test::TempDir dir;
  const std::string updates = dir.sub("updates");
  test::write_file(join_path(updates, "version.txt"), "0.5.0\n");
  test::DevServerProcess server({"--updates", updates});
  const std::string base = server.base_url();
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port());
  const std::string thordata = dir.sub("THORDATA");
  std::filesystem::create_directories(thordata);
  const ordered_json good = {
      {"thordata_path", thordata}, {"api_url", base + "/api/series4/heartbeat"},
      {"local_timezone", "UTC"},   {"qmr_forward_enabled", true},
      {"qmr_url", base},           {"mirror_qmr_url", base + "/"},
      {"update_source", "url"},    {"update_url", base}};

  struct Case {
    const char* name;
    ordered_json changes;  // over `good`; null removes the file
    std::vector<std::string> args;
    int exit_code;
    // Each must appear as a whole line; one ending in ": " starts a line.
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    int heartbeats_sent;
  };
  const std::string hb = base + "/api/series4/heartbeat";
  const Case cases[] = {
      {"all good",
       ordered_json::object(),
       {},
       0,
       {"OK       settings", "OK       THORDATA folder " + thordata + ": 0 unit(s)",
        "OK       free space: ", "OK       heartbeat " + hb + ": HTTP 200, heartbeat accepted",
        "OK       clock: ", "OK       QMR server " + base + "/health: HTTP 200, server answers",
        "OK       mirror QMR server " + base + "/health: HTTP 200, server answers",
        "OK       update source " + base + "/api/updates/varnock/version.txt: offers 0.5.0",
        "All checks passed."},
       {"FAILED", "WARNING"},
       1},
      {"servers that do not answer as they should, a setting out of range",
       {{"api_url", "http://ops:hunter2@127.0.0.1:" + std::to_string(server.port()) + "/wrong"},
        {"api_interval", 5},
        {"qmr_url", refused},
        {"update_url", refused},
        {"thordata_path", dir.sub("absent")}},
       {},
       1,
       {"WARNING  settings: API Interval must be between 30 and 3600 (got 5). The agent runs with "
        "it; the settings window would not save it.",
        "WARNING  THORDATA folder " + dir.sub("absent") +
            ": not found; no units are seen until it exists",
        "FAILED   heartbeat http://ops:***@127.0.0.1:" + std::to_string(server.port()) +
            "/wrong: HTTP 404 Not Found",
        "FAILED   QMR server " + refused + "/health: ", "FAILED   update source url: ",
        "Some checks failed."},
       {"hunter2", "OK       QMR server"},
       0},
      {"offline: the file alone; what the agent copes with warns, every refusal is named",
       {{"api_interval", 5}, {"scan_interval", 1}, {"sacn_interval", 30}},
       {"--offline"},
       2,
       {"WARNING  settings: Scan Interval must be between 10 and 3600 (got 1). The agent runs "
        "with it; the settings window would not save it.",
        "WARNING  settings: API Interval must be between 30 and 3600 (got 5). The agent runs with "
        "it; the settings window would not save it.",
        "WARNING  setting: 'sacn_interval' is not a setting Varnock knows; it is kept but does "
        "nothing (did you mean 'scan_interval'?)",
        "All checks passed, with warnings."},
       {"heartbeat", "QMR server", "update source", "FAILED", "OK       settings"},
       0},
      {"offline: what cannot work fails, with the rest named",
       {{"api_interval", 5}, {"mirror_api_url", "ftp://backup"}},
       {"--offline"},
       1,
       {"WARNING  settings: API Interval must be between 30 and 3600 (got 5). The agent runs with "
        "it; the settings window would not save it.",
        "FAILED   settings: "},
       {"OK       settings"},
       0},
      {"offline, a folder not yet there is only a warning",
       {{"thordata_path", dir.sub("absent")}},
       {"--offline"},
       2,
       {"OK       settings", "All checks passed, with warnings."},
       {"heartbeat", "FAILED"},
       0},
      {"a log file that cannot be written fails, and leaves nothing behind",
       {{"log_file", join_path(join_path(thordata, "not-a-folder"), "varnock.log")}},
       {"--offline"},
       1,
       {"FAILED   log file " + join_path(join_path(thordata, "not-a-folder"), "varnock.log") + ": ",
        "Some checks failed."},
       {},
       0},
      {"forwarding on without a QMR address is named once",
       {{"qmr_url", ""}},
       {},
       1,
       {"FAILED   settings: QMR URL is needed when QMR forwarding is enabled."},
       {"event forwarding", "QMR server " + base},
       // The backend keeps one heartbeat per workstation: this one replaces the first.
       0},
      {"no file", nullptr, {}, 1, {"Some checks failed."}, {"OK "}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string config = join_path(dir.sub("deploy"), "config.json");
    std::filesystem::remove(config);
    // A file where the log's folder should be.
    test::write_file(join_path(thordata, "not-a-folder"), "x");
    if (!c.changes.is_null()) {
      ordered_json cfg = good;
      for (const auto& [key, value] : c.changes.items()) cfg[key] = value;
      test::write_file(config, json_pretty_crlf(cfg));
    }
    const int before = heartbeats_received(server);
    test::ProcessOptions options = test::agent_options(dir);
    options.args = {"--check", "--config", config};
    options.args.insert(options.args.end(), c.args.begin(), c.args.end());
    test::Process check(test::built_program("varnock-agent"), options);
    const auto status = check.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    // Appended, not "\n" + text: gcc 12 warns falsely about that form when it optimises.
    const std::string out = std::string(1, '\n').append(check.stdout_text());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, c.exit_code) << out << check.stderr_text();
    for (const std::string& line : c.lines) {
      const bool prefix = line.size() > 2 && line.substr(line.size() - 2) == ": ";
      EXPECT_NE(out.find("\n" + line + (prefix ? "" : "\n")), std::string::npos) << line << "\n"
                                                                                 << out;
    }
    for (const std::string& text : c.absent) {
      EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
    }
    // Each fault is named once.
    if (const size_t first = out.find("FAILED"); first != std::string::npos) {
      const std::string line = out.substr(first, out.find('\n', first) - first);
      EXPECT_EQ(out.find(line, first + 1), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(heartbeats_received(server) - before, c.heartbeats_sent);
  }
  // Trying the default log left neither the file nor its folders behind.
  EXPECT_FALSE(std::filesystem::exists(join_path(dir.sub("local"), "Varnock")));
}

// What an administrator's script must see as failed: a clock two days ahead of the backend and a
// QMR address that reaches a live web server that is no import server.
TEST(AgentCheck, FailsAClockFarOffAndAServerThatIsNoImportServer) {
  test::TempDir dir;
  // The backend's clock two days behind: the agent's is two days ahead of it.
  test::DevServerProcess server({"--date-offset", "-172800"});
  const std::string base = server.base_url();
  const std::string thordata = dir.sub("THORDATA");
  std::filesystem::create_directories(thordata);
  const std::string config = join_path(dir.sub("deploy"), "config.json");
  test::write_file(
      config, json_pretty_crlf(ordered_json{{"thordata_path", thordata},
                                            {"api_url", base + "/api/series4/heartbeat"},
                                            {"local_timezone", "UTC"},
                                            {"qmr_forward_enabled", true},
                                            // Reaches the server, whose /wrong/health is not found.
                                            {"qmr_url", base + "/wrong"},
                                            {"update_source", "disabled"}}));
  test::ProcessOptions options = test::agent_options(dir);
  options.args = {"--check", "--config", config};
  test::Process check(test::built_program("varnock-agent"), options);
  const auto status = check.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  const std::string out = check.stdout_text();
  EXPECT_EQ(status->code, 1) << out;
  EXPECT_NE(
      out.find("\nFAILED   clock: the clock is 2 d 0 h ahead of the backend (more than 5 min)"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("\nFAILED   QMR server " + base +
                     "/wrong/health: HTTP 404 Not Found: the server answers 404 on /health and "
                     "may not be an import server\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace varnock
