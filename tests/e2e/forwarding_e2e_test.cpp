// Event forwarding end to end: varnock-agent and varnock-forwarder as processes against
// varnock-devserver import servers.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent_config.h"
#include "agent_process.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "loopback_server.h"
#include "platform/http.h"
#include "temp_dir.h"
#include "text_search.h"

namespace varnock {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::count_of;
using test::dev_server_state;

std::vector<std::string> event_ids(const Json& state) {
  std::vector<std::string> ids;
  if (state.contains("events")) {
    for (const auto& e : state["events"]) ids.push_back(e["id"].get<std::string>());
  }
  return ids;
}

int import_requests(const Json& state) { return state.value("import_requests", -1); }

class ForwardingProcess : public ::testing::Test {
 protected:
  std::string config_dir() const { return join_path(dir_.sub("local"), "Varnock"); }
  std::string log_path() const { return join_path(config_dir(), "agent_logs/varnock.log"); }
  std::string state_path() const {
    return join_path(config_dir(), "agent_logs/varnock_forwarded.json");
  }
  std::string unit() const { return join_path(root_, "Bridge/UM11719"); }

  void write_config(const std::string& qmr_url, const std::string& mirror_url = "",
                    const Json& more = Json::object()) {
    Json cfg = {{"thordata_path", root_},
                {"scan_interval", 1},
                {"qmr_missing_report_grace_seconds", 2},
                {"qmr_http_timeout", 5},
                {"mirror_qmr_url", mirror_url}};
    test::set_quick_forwarding(cfg, qmr_url);
    for (const auto& [key, value] : more.items()) cfg[key] = value;
    test::write_file(join_path(config_dir(), "config.json"), json_pretty_crlf(cfg));
  }

  // An event binary last written `age` ago, with its report when `report` is set.
  void event(const std::string& name, std::chrono::seconds age, bool report) {
    const auto when = std::chrono::system_clock::now() - age;
    test::write_file(join_path(unit(), name), "binary " + name);
    test::set_mtime(join_path(unit(), name), when);
    if (report) this->report(name, when);
  }
  void report(const std::string& name, std::chrono::system_clock::time_point when) {
    const std::string p = join_path(unit(), "TXT/" + name + ".txt");
    test::write_file(p, "report of " + name);
    test::set_mtime(p, when);
  }

  std::unique_ptr<test::Process> start_agent() { return test::start_agent(dir_); }

  // varnock-forwarder --seed-state on the primary state (or `state`); its exit status and
  // standard error.
  std::pair<int, std::string> seed(const std::string& state = "") {
    test::ProcessOptions options = test::agent_options(dir_);
    options.args = {"--seed-state", "--thordata", root_, "--state",
                    state.empty() ? state_path() : state};
    test::Process tool(test::built_program("varnock-forwarder"), options);
    const auto status = tool.wait(30s);
    if (!status || !status->exited) return {-1, tool.stderr_text()};
    return {status->code, tool.stderr_text()};
  }
  static void stop(test::Process& agent) { test::interrupt_and_expect_clean_exit(agent); }

  // Number of times `text` occurs in the agent's output so far.
  static size_t printed(test::Process& agent, const std::string& text) {
    return count_of(agent.stdout_text(), text);
  }

  test::TempDir dir_;
  std::string root_ = dir_.sub("THORDATA");
};

TEST_F(ForwardingProcess, OldestFirstAndNothingTwiceAcrossARestart) {
  test::DevServerProcess qmr;
  write_config(qmr.base_url());
  // Names sort the other way round from their ages.
  event("UM11719_20240301000000.IDFW", 600s, true);
  event("UM11719_20240201000000.IDFH", 1200s, true);
  event("UM11719_20240101000000.IDFW", 1800s, true);
  {
    auto agent = start_agent();
    ASSERT_TRUE(test::wait_until(
        [&] { return event_ids(dev_server_state(qmr.base_url())).size() == 3; }, 30s))
        << agent->stdout_text() << agent->stderr_text();
    EXPECT_TRUE(
        agent->wait_for_stdout("[qmr] pass scanned=3 forwarded=3 errors=0 with_report=3", 10s))
        << agent->stdout_text();
    stop(*agent);
  }
  const Json after_first = dev_server_state(qmr.base_url());
  EXPECT_EQ(event_ids(after_first),
            (std::vector<std::string>{"UM11719_20240101000000.IDFW", "UM11719_20240201000000.IDFH",
                                      "UM11719_20240301000000.IDFW"}));
  EXPECT_EQ(import_requests(after_first), 3);
  for (const auto& e : after_first["events"]) {
    EXPECT_TRUE(e["has_report"].get<bool>());
    EXPECT_EQ(e["serial_param"], "UM11719");
  }

  auto again = start_agent();
  ASSERT_TRUE(test::wait_until(
      [&] {
        return printed(*again, "[qmr] pass scanned=0 forwarded=0 errors=0 with_report=0") >= 3;
      },
      30s))
      << again->stdout_text();
  stop(*again);
  EXPECT_NE(again->stdout_text().find("[QMR] forwarder ready  url=" + qmr.base_url() + "  known=3"),
            std::string::npos);
  EXPECT_EQ(import_requests(dev_server_state(qmr.base_url())), 3);
}

// A large state keeps what the agent records in its journal while it runs; an interrupt folds the
// journal in, so the file alone is complete for an older Varnock or a script.
TEST_F(ForwardingProcess, ALargeStateRecordsInItsJournalAndIsWholeAfterAnInterrupt) {
  test::DevServerProcess qmr;
  write_config(qmr.base_url());
  Json forwarded = Json::object();
  for (int i = 0; i < 400; ++i) {
    std::string key = std::to_string(i);
    key = std::string(64 - key.size(), 'a') + key;
    forwarded[key] = {{"filename", "UM11719_20200101000000.IDFW"},
                      {"forwarded_at", "2024-06-01T12:00:00.000000Z"},
                      {"had_report", true},
                      {"size", 16384}};
  }
  test::write_file(state_path(), json_pretty_crlf(Json{{"forwarded", forwarded}, {"version", 1}}));
  const std::string file = test::read_file(state_path());
  ASSERT_GT(file.size(), 64u * 1024);
  event("UM11719_20240101000000.IDFW", 600s, true);
  auto agent = start_agent();
  ASSERT_TRUE(
      agent->wait_for_stdout("[qmr] pass scanned=1 forwarded=1 errors=0 with_report=1", 30s))
      << agent->stdout_text() << agent->stderr_text();
  EXPECT_EQ(test::read_file(state_path()), file);
  EXPECT_TRUE(std::filesystem::exists(state_path() + ".journal"));
  stop(*agent);
  EXPECT_FALSE(std::filesystem::exists(state_path() + ".journal"));
  const Json after = Json::parse(test::read_file(state_path()), nullptr, false);
  ASSERT_TRUE(after.is_object()) << test::read_file(state_path());
  EXPECT_EQ(after["forwarded"].size(), 401u);
}

TEST_F(ForwardingProcess, ReportWrittenAfterItsBinaryWentAloneSendsTheBinaryOnceMore) {
  test::DevServerProcess qmr;
  write_config(qmr.base_url());
  event("UM11719_20240101000000.IDFW", 600s, false);
  auto agent = start_agent();
  auto the_event = [&] {
    const Json s = dev_server_state(qmr.base_url());
    return s.contains("events") && s["events"].size() == 1 ? s["events"][0] : Json();
  };
  ASSERT_TRUE(test::wait_until([&] { return !the_event().is_null(); }, 30s))
      << agent->stdout_text();
  EXPECT_FALSE(the_event()["has_report"].get<bool>());
  EXPECT_EQ(the_event()["uploads"], 1);

  report("UM11719_20240101000000.IDFW", std::chrono::system_clock::now() - 10s);
  ASSERT_TRUE(test::wait_until([&] { return the_event().value("uploads", 0) == 2; }, 30s))
      << agent->stdout_text();
  EXPECT_TRUE(the_event()["has_report"].get<bool>());
  // Further passes send nothing.
  const size_t idle = printed(*agent, "[qmr] pass scanned=0");
  ASSERT_TRUE(
      test::wait_until([&] { return printed(*agent, "[qmr] pass scanned=0") >= idle + 2; }, 30s));
  stop(*agent);
  EXPECT_EQ(import_requests(dev_server_state(qmr.base_url())), 2);
  const std::string log = test::read_file(log_path());
  EXPECT_NE(log.find("[forward] OK  UM11719_20240101000000.IDFW  (34B, no report, inserted=1"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[forward] OK  UM11719_20240101000000.IDFW  (34B, + "
                     "UM11719_20240101000000.IDFW.txt attached"),
            std::string::npos)
      << log;
}

TEST_F(ForwardingProcess, MirrorThatWasDownReceivesEverythingOnceItIsUp) {
  test::DevServerProcess qmr;
  const int mirror_port = test::unused_loopback_port();
  const std::string mirror_url = "http://127.0.0.1:" + std::to_string(mirror_port);
  write_config(qmr.base_url(), mirror_url);
  event("UM11719_20240101000000.IDFW", 900s, true);
  event("UM11719_20240102000000.IDFH", 600s, true);
  auto agent = start_agent();
  ASSERT_TRUE(test::wait_until(
      [&] { return event_ids(dev_server_state(qmr.base_url())).size() == 2; }, 30s))
      << agent->stdout_text();
  // One more event arrives while the mirror is still down.
  event("UM11719_20240103000000.IDFW", 0s, true);
  ASSERT_TRUE(test::wait_until(
      [&] { return event_ids(dev_server_state(qmr.base_url())).size() == 3; }, 30s));
  EXPECT_NE(test::read_file(log_path())
                .find("[mirror] forward skipped (unreachable/error): " + mirror_url),
            std::string::npos);

  test::DevServerProcess mirror({"--port", std::to_string(mirror_port)});
  ASSERT_TRUE(test::wait_until(
      [&] { return event_ids(dev_server_state(mirror.base_url())).size() == 3; }, 30s))
      << test::read_file(log_path());
  stop(*agent);
  EXPECT_EQ(event_ids(dev_server_state(mirror.base_url())),
            (std::vector<std::string>{"UM11719_20240101000000.IDFW", "UM11719_20240102000000.IDFH",
                                      "UM11719_20240103000000.IDFW"}));
  EXPECT_EQ(import_requests(dev_server_state(qmr.base_url())), 3);
  EXPECT_EQ(import_requests(dev_server_state(mirror.base_url())), 3);
}

TEST_F(ForwardingProcess, SeededArchiveIsNotSentOnlyNewEventsAre) {
  test::DevServerProcess qmr;
  write_config(qmr.base_url());
  event("UM11719_20240101000000.IDFW", 3600s, false);
  event("UM11719_20240102000000.IDFH", 3600s, true);
  const std::string forwarder = test::built_program("varnock-forwarder");
  {
    test::ProcessOptions usage;
    usage.args = {"--thordata", root_, "--state", state_path()};
    test::Process wrong(forwarder, usage);
    const auto status = wrong.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 2);
    EXPECT_NE(wrong.stderr_text().find("specify --seed-state (no other modes supported yet)"),
              std::string::npos);
    EXPECT_EQ(wrong.stdout_text(), "");
  }
  {
    test::ProcessOptions seed;
    seed.args = {"--seed-state", "--thordata", root_, "--state", state_path()};
    test::Process tool(forwarder, seed);
    const auto status = tool.wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
    EXPECT_NE(tool.stdout_text().find("[seed] state now has 2 entries\n"), std::string::npos)
        << tool.stdout_text();
  }
  event("UM11719_20240103000000.IDFW", 60s, true);
  auto agent = start_agent();
  ASSERT_TRUE(
      agent->wait_for_stdout("[qmr] pass scanned=1 forwarded=1 errors=0 with_report=1", 30s))
      << agent->stdout_text();
  stop(*agent);
  EXPECT_EQ(event_ids(dev_server_state(qmr.base_url())),
            std::vector<std::string>{"UM11719_20240103000000.IDFW"});
}

// The forward state stays with the user's history when log_file moves the default state folder:
// after a restart nothing already sent goes out again, to the primary or to the mirror.
TEST_F(ForwardingProcess, ChangingTheLogFileKeepsTheForwardHistory) {
  test::DevServerProcess qmr;
  test::DevServerProcess mirror;
  write_config(qmr.base_url(), mirror.base_url());
  event("UM11719_20240101000000.IDFW", 900s, true);
  event("UM11719_20240102000000.IDFH", 600s, true);
  auto both_have = [&](size_t n) {
    return event_ids(dev_server_state(qmr.base_url())).size() == n &&
           event_ids(dev_server_state(mirror.base_url())).size() == n;
  };
  {
    auto agent = start_agent();
    ASSERT_TRUE(test::wait_until([&] { return both_have(2); }, 30s)) << agent->stdout_text();
    // The server has an upload before the agent has recorded it; an interrupt in between would
    // send it once more, as any end at that moment does. The pass's summary follows the records.
    ASSERT_TRUE(test::wait_until(
        [&] {
          const std::string log = test::read_file(log_path());
          const size_t sent = log.find("[mirror] [forward] OK  UM11719_20240102000000.IDFH");
          return sent != std::string::npos && log.find("[mirror] pass ", sent) != std::string::npos;
        },
        30s))
        << test::read_file(log_path());
    stop(*agent);
  }
  const std::string new_log = join_path(dir_.sub("elsewhere/logs"), "varnock.log");
  write_config(qmr.base_url(), mirror.base_url(), {{"log_file", new_log}});
  event("UM11719_20240103000000.IDFW", 60s, true);
  auto agent = start_agent();
  ASSERT_TRUE(test::wait_until([&] { return both_have(3); }, 30s)) << agent->stdout_text();
  // A few more passes: nothing more goes out.
  const size_t idle = printed(*agent, "[qmr] pass scanned=0");
  ASSERT_TRUE(
      test::wait_until([&] { return printed(*agent, "[qmr] pass scanned=0") >= idle + 2; }, 30s))
      << agent->stdout_text();
  stop(*agent);
  EXPECT_EQ(import_requests(dev_server_state(qmr.base_url())), 3);
  EXPECT_EQ(import_requests(dev_server_state(mirror.base_url())), 3) << test::read_file(new_log);
  const std::string new_folder = folder_part(new_log);
  const std::string log = test::read_file(new_log);
  EXPECT_NE(log.find("[qmr] forward state moved from " + state_path() + " to " +
                     join_path(new_folder, "varnock_forwarded.json")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[mirror] forward state moved from " +
                     join_path(config_dir(), "agent_logs/varnock_forwarded_mirror.json") + " to " +
                     join_path(new_folder, "varnock_forwarded_mirror.json")),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("known=2"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

// A seeded archive is never sent, whatever order the seeding, the switch to forwarding and
// moves of the log folder come in, and whether an agent ran with forwarding off in between.
TEST_F(ForwardingProcess, ASeededArchiveFollowsEveryMoveOfTheLogFolder) {
  struct Case {
    const char* name;
    std::string seeded_log;        // log_file while seeding ("" the default)
    std::vector<std::string> off;  // log_file of agent runs with forwarding off before the switch
  };
  const std::string a = join_path(dir_.sub("a"), "varnock.log");
  const std::string b = join_path(dir_.sub("b"), "varnock.log");
  const std::string c = join_path(dir_.sub("c"), "varnock.log");
  const Case cases[] = {{"SeededAtTheDefaultPlace", "", {}},
                        {"SeededBesideAnotherLog", a, {}},
                        {"AgentRunsWithForwardingOffMoveTheLogTwice", a, {b, a, b}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(dir_.sub("local"));
    for (const auto& f : {a, b, c}) std::filesystem::remove_all(folder_part(f));
    std::filesystem::remove_all(root_);
    test::DevServerProcess qmr;
    auto config = [&](bool on, const std::string& log) {
      Json more = {{"qmr_forward_enabled", on}};
      if (!log.empty()) more["log_file"] = log;
      write_config(qmr.base_url(), "", more);
    };
    event("UM11719_20240101000000.IDFW", 3600s, true);
    event("UM11719_20240102000000.IDFH", 3600s, true);
    config(false, k.seeded_log);
    const std::string seeded = k.seeded_log.empty()
                                   ? state_path()
                                   : join_path(folder_part(k.seeded_log), "varnock_forwarded.json");
    const auto [status, error] = seed(seeded);
    ASSERT_EQ(status, 0) << error;
    for (const std::string& log : k.off) {
      config(false, log);
      auto agent = start_agent();
      // The first cycle begins once the set-up has looked for the state.
      ASSERT_TRUE(agent->wait_for_stdout("Heartbeat @", 30s)) << agent->stdout_text();
      stop(*agent);
    }
    // One save: forwarding on, and the log in a folder of its own.
    config(true, c);
    event("UM11719_20240103000000.IDFW", 60s, true);
    auto agent = start_agent();
    ASSERT_TRUE(
        agent->wait_for_stdout("[qmr] pass scanned=1 forwarded=1 errors=0 with_report=1", 30s))
        << agent->stdout_text();
    const size_t idle = printed(*agent, "[qmr] pass scanned=0");
    ASSERT_TRUE(
        test::wait_until([&] { return printed(*agent, "[qmr] pass scanned=0") >= idle + 1; }, 30s));
    stop(*agent);
    EXPECT_EQ(event_ids(dev_server_state(qmr.base_url())),
              std::vector<std::string>{"UM11719_20240103000000.IDFW"})
        << test::read_file(c);
    EXPECT_NE(test::read_file(c).find("known=2"), std::string::npos) << test::read_file(c);
  }
}

// A state folder that cannot be made pauses forwarding with the system's reason in the log.
TEST_F(ForwardingProcess, StateFolderThatCannotBeMadeIsReportedWithTheReason) {
  test::DevServerProcess qmr;
  test::write_file(dir_.sub("blocker"), "a file where a folder should be");
  const std::string state = join_path(dir_.sub("blocker"), "state/varnock_forwarded.json");
  write_config(qmr.base_url(), "", {{"qmr_state_file", state}});
  event("UM11719_20240101000000.IDFW", 600s, true);
  auto agent = start_agent();
  ASSERT_TRUE(agent->wait_for_stdout("forwarding paused", 30s)) << agent->stdout_text();
  stop(*agent);
  const std::string log = test::read_file(log_path());
  EXPECT_NE(log.find("[qmr] forward state " + state + " cannot be used: cannot create folder \"" +
                     folder_part(state) + "\": Not a directory; forwarding paused"),
            std::string::npos)
      << log;
  EXPECT_EQ(import_requests(dev_server_state(qmr.base_url())), 0);
}

// Two agents with one configuration: one forwards, the other says once why it does not and takes
// over when the first has gone. Every event arrives once. The seeding tool refuses the state while
// an agent has it.
TEST_F(ForwardingProcess, TwoAgentsOnOneStateForwardEachEventOnce) {
  test::DevServerProcess qmr;
  write_config(qmr.base_url());
  event("UM11719_20240101000000.IDFW", 900s, true);
  auto first = start_agent();
  ASSERT_TRUE(first->wait_for_stdout("[QMR] forwarder ready", 30s)) << first->stdout_text();
  auto second = start_agent();
  const std::string paused =
      "forward state " + state_path() + " is in use by another Varnock process; forwarding paused";
  ASSERT_TRUE(second->wait_for_stdout("[QMR] " + paused, 30s)) << second->stdout_text();
  event("UM11719_20240102000000.IDFH", 60s, true);
  ASSERT_TRUE(test::wait_until(
      [&] { return event_ids(dev_server_state(qmr.base_url())).size() == 2; }, 30s));

  const auto [code, err] = seed();
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("varnock-forwarder: error: forward state " + state_path() +
                     " is in use by another Varnock process"),
            std::string::npos)
      << err;

  // The second agent goes on cycling without forwarding and without saying it again.
  const size_t cycles = printed(*second, "Heartbeat @");
  ASSERT_TRUE(test::wait_until([&] { return printed(*second, "Heartbeat @") >= cycles + 3; }, 30s));
  EXPECT_EQ(printed(*second, paused), 1u);
  EXPECT_EQ(printed(*second, "[qmr] pass"), 0u);

  stop(*first);
  event("UM11719_20240103000000.IDFW", 60s, true);
  ASSERT_TRUE(second->wait_for_stdout("[QMR] forwarder ready", 30s)) << second->stdout_text();
  ASSERT_TRUE(test::wait_until(
      [&] { return event_ids(dev_server_state(qmr.base_url())).size() == 3; }, 30s))
      << second->stdout_text();
  stop(*second);
  EXPECT_EQ(import_requests(dev_server_state(qmr.base_url())), 3);
  const std::string log = test::read_file(log_path());
  EXPECT_EQ(count_of(log, "[qmr] " + paused), 1u) << log;
  EXPECT_EQ(seed().first, 0);
}

}  // namespace
}  // namespace varnock
