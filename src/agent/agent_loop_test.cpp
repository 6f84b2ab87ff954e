/*
 * Drives run_watcher end to end on a thread, in a temporary folder with LOCALAPPDATA pointed into
 * it, a fake clock and TZ set to UTC. Each test writes config.json and unit files, runs the loop
 * until a condition on the status record or on the log holds, then stops the loop and checks the
 * console output, the agent log with its timestamps removed, and the status record. Start-up
 * failures, interval parsing and bounds, wall clock jumps and errors inside a cycle are covered
 * along with the normal cycle.
 */
#include "agent/agent_loop.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/config.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/times.h"
#include "env_guard.h"
#include "fake_clock.h"
#include "log/agent_log.h"
#include "process.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// 2024-06-01 12:00:00.5 UTC; the tests run with TZ=UTC, so local time reads the same.
const TimePoint kNow =
    date::sys_days(date::year(2024) / 6 / 1) + hours(12) + std::chrono::milliseconds(500);

// Members are built in order, so root_ and log_ can use dir_, which is declared before them.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pointing LOCALAPPDATA into the temporary folder puts the configuration and the default log
    // there; APPDATA is removed so that it cannot be picked instead.
    env_.set("LOCALAPPDATA", dir_.sub("local"));
    env_.unset("APPDATA");
    env_.set("TZ", "UTC");
  }

  // The folder where config.json and the default agent_logs folder lie.
  std::string config_dir() const { return join_path(dir_.sub("local"), "Varnock"); }

  // config.json with a THORDATA root and log inside the temporary folder, plus `extra` keys.
  void write_config(const ordered_json& extra = ordered_json::object()) {
    // A scan_interval of 3600 keeps a second cycle from starting while a test runs.
    ordered_json cfg = {{"thordata_path", root_}, {"log_file", log_}, {"scan_interval", 3600}};
    // Keys in extra replace the defaults.
    for (const auto& [k, v] : extra.items()) cfg[k] = v;
    test::write_file(join_path(config_dir(), "config.json"), json_pretty_crlf(cfg));
  }

  void fs_create_root() { std::filesystem::create_directories(root_); }

  // Puts an empty .MLG file under root/project/unit and gives it mtime, which the cycle then shows
  // as the unit's last call.
  std::string put_unit(const std::string& project, const std::string& unit_id, TimePoint mtime) {
    const std::string path =
        join_path(join_path(join_path(root_, project), unit_id), unit_id + "_20240101000000.MLG");
    test::write_file(path, "");
    test::set_mtime(path, mtime);
    return path;
  }

  // Runs the loop on a thread until `done` holds, then stops it and waits for it to return.
  void run_until(const std::function<bool()>& done) {
    auto stop = std::make_shared<StopSignal>();
    std::thread loop([&] { run_watcher(state_, stop, clock_); });
    const bool reached = test::wait_until(done, seconds(20));
    // Stop is set and the thread joined before the assertion, so a timed-out wait does not leave
    // the loop running past the test.
    stop->set();
    loop.join();
    ASSERT_TRUE(reached);
  }

  void run_one_cycle() {
    // The status becomes "running" inside the first cycle, after the units are published.
    run_until([&] { return state_.get("status") == ordered_json("running"); });
  }

  // The log's lines with their timestamps removed.
  std::vector<std::string> log_messages() const {
    std::vector<std::string> out;
    for (const auto& line : read_log_tail(log_, 1000).value_or(std::vector<std::string>{})) {
      // Cuts everything up to the first space, which ends the timestamp.
      out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  test::FakeClock clock_{kNow};
  StatusRecord state_;
  std::string root_ = dir_.sub("THORDATA");
  std::string log_ = join_path(dir_.sub("logs"), "varnock.log");
};

TEST_F(Watcher, CyclePublishesSortedUnitsAndWritesTheirLines) {
  write_config();
  // The ages are 135 min; 59 min 59 s, which floors to 59; three hours in the future; and 26 h 1
  // min.
  const auto p10 = put_unit("Site A", "UM10", kNow - minutes(135));
  const auto p9 = put_unit("Site B", "UM9", kNow - minutes(59) - seconds(59));
  const auto pfuture = put_unit("Site B", "UM2", kNow + hours(3));
  const auto plong = put_unit("Site A", "UM123456789", kNow - hours(26) - minutes(1));
  ::testing::internal::CaptureStdout();
  run_one_cycle();
  const std::string out = ::testing::internal::GetCapturedStdout();

  const std::string rule(80, '-');
  // The console starts with the [CFG] line and the header, and the header lines do not reach the
  // log.
  const std::string head = "[CFG] THORDATA_PATH=" + root_ +
                           "  SCAN_INTERVAL=3600s  API=False  QMR=False\n" + rule +
                           "\nHeartbeat @ 2024-06-01 12:00:00\n" + rule + "\n";
  EXPECT_EQ(out.rfind(head, 0), 0u) << out;
  // Ids come in text order, an id longer than 8 characters gets a single space, and a time in the
  // future shows as 0h 0m.
  const std::vector<std::string> unit_lines = {
      "UM10     Age: 2h 15m  Last: 2024-06-01 09:45:00  Project: Site A",
      "UM123456789 Age: 26h 1m  Last: 2024-05-31 09:59:00  Project: Site A",
      "UM2      Age: 0h 0m  Last: 2024-06-01 15:00:00  Project: Site B",
      "UM9      Age: 0h 59m  Last: 2024-06-01 11:00:01  Project: Site B",
  };
  std::string expected_block;
  for (const auto& l : unit_lines) expected_block += l + "\n";
  EXPECT_NE(out.find(expected_block), std::string::npos) << out;

  // In this setup the log holds the [cfg] line, with the default API_INTERVAL of 300 s, followed
  // by the unit lines and nothing else.
  std::vector<std::string> expected_log = {
      "[cfg] THORDATA_PATH=" + root_ +
      " SCAN_INTERVAL=3600s API_INTERVAL=300s API=False QMR=False"};
  expected_log.insert(expected_log.end(), unit_lines.begin(), unit_lines.end());
  EXPECT_EQ(log_messages(), expected_log);
  // Log lines carry the clock's UTC time.
  EXPECT_EQ(read_log_tail(log_, 1)->front().rfind("2024-06-01T12:00:00.500000+00:00 UM9 ", 0), 0u);

  const ordered_json units = *state_.get("units");
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[0].dump(), ordered_json({{"uid", "UM10"},
                                           {"age_minutes", 135},
                                           {"last_call", "2024-06-01 09:45:00"},
                                           {"mlg_path", p10},
                                           {"project", "Site A"}})
                                 .dump());
  EXPECT_EQ(units[1]["uid"], "UM123456789");
  EXPECT_EQ(units[1]["mlg_path"], plong);
  EXPECT_EQ(units[2]["age_minutes"], 0);
  EXPECT_EQ(units[2]["mlg_path"], pfuture);
  EXPECT_EQ(units[3]["age_minutes"], 59);
  EXPECT_EQ(units[3]["mlg_path"], p9);
  EXPECT_EQ(state_.get("status"), ordered_json("running"));
  // last_scan is the local time in ISO form with microseconds.
  EXPECT_EQ(state_.get("last_scan"), ordered_json("2024-06-01T12:00:00.500000"));
  EXPECT_EQ(state_.get("last_error"), ordered_json(nullptr));
  EXPECT_EQ(state_.get("log_dir"), ordered_json(dir_.sub("logs")));
  EXPECT_EQ(state_.get("update_available"), ordered_json(false));
  // The published settings equal what load_config reads from the same file.
  EXPECT_EQ(state_.get("cfg"), load_config(join_path(config_dir(), "config.json")));
}

TEST_F(Watcher, NoUnitsStillRuns) {
  write_config();
  fs_create_root();
  run_one_cycle();
  EXPECT_EQ(state_.get("status"), ordered_json("running"));
  EXPECT_EQ(state_.get("units"), ordered_json::array());
  const auto messages = log_messages();
  // The [cfg] line and the no-units line; the folder exists, so there is no missing-folder line.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "[info] No Micromate units found in THORDATA");
}

TEST_F(Watcher, StopAlreadySetRunsOnlyTheStartUp) {
  write_config();
  put_unit("P", "UM1", kNow);
  auto stop = std::make_shared<StopSignal>();
  stop->set();
  // A key that the loop does not reset must survive start-up.
  state_.set("api_status", "ok");
  run_watcher(state_, stop, clock_);
  // Stop was set before the loop, so no cycle ran and the start-up values remain.
  EXPECT_EQ(state_.get("status"), ordered_json("starting"));
  EXPECT_EQ(state_.get("units"), ordered_json::array());
  EXPECT_EQ(state_.get("last_scan"), ordered_json(nullptr));
  EXPECT_EQ(state_.get("last_forward"), ordered_json(nullptr));
  // qmr_status exists once start-up succeeds even without a cycle; StartUpFailures checks that it
  // is absent when start-up fails.
  EXPECT_TRUE(state_.has("qmr_status"));
  EXPECT_EQ(state_.get("api_status"), ordered_json("ok"));
  const auto messages = log_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("[cfg] ", 0), 0u);
}

// The reason also reaches the agent log, which is all a tray user can read: the configured log
// when the file told which, the default one otherwise.
TEST_F(Watcher, StartUpFailures) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no config.json
    bool keeps_cfg;
    std::optional<std::string> log_dir;
    // Whether the line must be in log_ rather than in the default log.
    bool in_configured_log;
  };
  const std::string logs = dir_.sub("logs");
  const std::string default_log = join_path(join_path(config_dir(), "agent_logs"), "varnock.log");
  // The first three fail in load_config, so no settings are kept and the default log is used; the
  // interval cases fail in compute_run_values after the settings and log_dir are published; a
  // numeric log_file is ignored, which leaves log_dir unset and the line in the default log.
  const Case cases[] = {
      {"missing", std::nullopt, false, std::nullopt, false},
      {"array", "[]", false, std::nullopt, false},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, std::nullopt, false},
      {"interval with unit", ordered_json({{"log_file", log_}, {"scan_interval", "60s"}}).dump(),
       true, logs, true},
      {"interval null", ordered_json({{"log_file", log_}, {"api_interval", nullptr}}).dump(), true,
       logs, true},
      {"log file not text", ordered_json({{"log_file", 5}}).dump(), true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusRecord state;
    // Each case starts with no config and no logs, so each log holds only this case's line.
    std::filesystem::remove(join_path(config_dir(), "config.json"));
    std::filesystem::remove(log_);
    std::filesystem::remove(default_log);
    if (c.file) test::write_file(join_path(config_dir(), "config.json"), *c.file);
    ::testing::internal::CaptureStdout();
    run_watcher(state, std::make_shared<StopSignal>(), clock_);
    // A start-up failure writes nothing to the console.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(state.get("status"), ordered_json("error"));
    const std::string error = state.get("last_error")->get<std::string>();
    EXPECT_EQ(error.rfind("Config load failed: ", 0), 0u) << error;
    EXPECT_GT(error.size(), std::string("Config load failed: ").size());
    EXPECT_EQ(state.get("cfg")->empty(), !c.keeps_cfg);
    EXPECT_EQ(state.get("log_dir"), c.log_dir ? ordered_json(*c.log_dir) : ordered_json(nullptr));
    EXPECT_FALSE(state.has("qmr_status"));
    const std::string log = c.in_configured_log ? log_ : default_log;
    const auto lines = read_log_tail(log, 10);
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(lines->size(), 1u);
    EXPECT_EQ(lines->front().substr(lines->front().find(' ') + 1), "[cfg] " + error);
    // The line goes to exactly one of the two logs.
    EXPECT_FALSE(std::filesystem::exists(c.in_configured_log ? default_log : log_));
  }
}

TEST_F(Watcher, UnknownTimeZoneIsLoggedAtStartWithTheZoneUsedInstead) {
  // Typed the Windows way: the message shows the name as typed, one backslash.
  write_config({{"local_timezone", R"(America\New_York)"}});
  auto stop = std::make_shared<StopSignal>();
  stop->set();
  run_watcher(state_, stop, clock_);
  const auto messages = log_messages();
  // The [cfg] line and the zone note; stop was set, so no cycle runs.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1],
            R"([cfg] local_timezone 'America\New_York' is not a known time zone; using UTC )"
            "instead (unit times go out unconverted)");
}

TEST_F(Watcher, IntervalAsTextIsRead) {
  // Text with spaces around a number is read as that many seconds.
  write_config({{"scan_interval", " 45 "}});
  fs_create_root();
  run_one_cycle();
  EXPECT_EQ(log_messages().front(), "[cfg] THORDATA_PATH=" + root_ +
                                        " SCAN_INTERVAL=45s API_INTERVAL=300s API=False QMR=False");
}

TEST_F(Watcher, ApiAndQmrFlags) {
  // An api_url of spaces counts as set, 120.7 is shown as 120 s, and "yes" together with a qmr_url
  // turns forwarding on.
  write_config({{"api_url", " "},
                {"api_interval", 120.7},
                {"qmr_forward_enabled", "yes"},
                {"qmr_url", "http://qmr"},
                {"enable_logging", true}});
  auto stop = std::make_shared<StopSignal>();
  stop->set();
  ::testing::internal::CaptureStdout();
  run_watcher(state_, stop, clock_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      out.rfind("[CFG] THORDATA_PATH=" + root_ + "  SCAN_INTERVAL=3600s  API=True  QMR=True\n", 0),
      0u)
      << out;
  EXPECT_EQ(log_messages().front(), "[cfg] THORDATA_PATH=" + root_ +
                                        " SCAN_INTERVAL=3600s API_INTERVAL=120s API=True QMR=True");
}

TEST_F(Watcher, LoggingOffWritesNoLog) {
  // The text "false" turns logging off, and the cycle still publishes the unit.
  write_config({{"enable_logging", "false"}});
  put_unit("P", "UM1", kNow);
  run_one_cycle();
  EXPECT_EQ(state_.get("units")->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(Watcher, LogFileWithoutFolderPartUsesTheConfigurationFolder) {
  // A bare file name lies in the configuration folder; logging is off, so no file has to be
  // written.
  write_config({{"log_file", "varnock.log"}, {"enable_logging", false}});
  auto stop = std::make_shared<StopSignal>();
  stop->set();
  run_watcher(state_, stop, clock_);
  EXPECT_EQ(state_.get("log_dir"), ordered_json(config_dir()));
}

// A hand-edited interval of zero or less still pauses between cycles; a huge one neither fails
// nor keeps the loop from stopping.
TEST_F(Watcher, ScanIntervalIsBounded) {
  fs_create_root();
  // Both intervals become a one-second pause, so 1.5 s gives one to three cycles rather than a
  // spin.
  for (int64_t interval : {int64_t{0}, int64_t{-5}}) {
    SCOPED_TRACE(interval);
    // Each interval is counted from a fresh log.
    std::filesystem::remove(log_);
    write_config({{"scan_interval", interval}});
    auto stop = std::make_shared<StopSignal>();
    std::thread loop([&] { run_watcher(state_, stop, clock_); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop->set();
    loop.join();
    const auto messages = log_messages();
    const auto cycles =
        std::count(messages.begin(), messages.end(), "[info] No Micromate units found in THORDATA");
    EXPECT_GE(cycles, 1);
    EXPECT_LE(cycles, 3);
  }
  // INT64_MAX must neither break the pause nor delay the stop after the first cycle.
  write_config({{"scan_interval", INT64_MAX}});
  // Resets status so that the wait below sees this run's "running", not the previous one's.
  state_.set("status", "not started");
  const auto started = std::chrono::steady_clock::now();
  run_one_cycle();
  // Ten seconds bound the start-up, one cycle and the stop together.
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  EXPECT_EQ(state_.get("status"), ordered_json("running"));
}

// A wall clock set by more than a day between two cycles is said once per setting; smaller
// corrections are not.
TEST_F(Watcher, AWallClockSetByMoreThanADayIsLoggedOnce) {
  // One-second cycles let the test step the clock between cycles.
  write_config({{"scan_interval", 1}});
  fs_create_root();
  const auto clock_lines = [&] {
    std::vector<std::string> out;
    for (const auto& m : log_messages()) {
      if (m.rfind("[clock] ", 0) == 0) out.push_back(m);
    }
    return out;
  };
  const auto cycles = [&] {
    const auto messages = log_messages();
    return std::count(messages.begin(), messages.end(),
                      "[info] No Micromate units found in THORDATA");
  };
  ::testing::internal::CaptureStdout();
  auto stop = std::make_shared<StopSignal>();
  std::thread loop([&] { run_watcher(state_, stop, clock_); });
  const auto after_cycles = [&](long n) {
    return test::wait_until([&] { return cycles() >= n; }, seconds(20));
  };
  bool reached = after_cycles(1);
  // 23 hours is under the 24-hour limit, so no line is written.
  clock_.step(hours(23));
  reached = reached && after_cycles(3);
  // The two readings lie a moment apart: a step a little short of the whole minute reads as it.
  clock_.step(hours(48) + minutes(5) - milliseconds(1500));
  // The step just made is 48 h 5 min less 1.5 s, and rounding to the minute gives 2 d 0 h 5 min:
  // (173098 + 30) / 60 = 2885 min.
  reached = reached && after_cycles(5);
  // A step back of 72 hours must read as back by 3 d 0 h 0 min.
  clock_.step(-hours(72));
  reached = reached && after_cycles(7);
  stop->set();
  loop.join();
  ::testing::internal::GetCapturedStdout();
  // Asserted after the join, so the loop thread never outlives a failure.
  ASSERT_TRUE(reached);
  const std::string said =
      " between two cycles; intervals keep their pace, and the newest rotated logs are kept "
      "whatever their dates";
  // Only the two large steps are logged, each once.
  EXPECT_EQ(clock_lines(), (std::vector<std::string>{
                               "[clock] The wall clock was set ahead by 2 d 0 h 5 min" + said,
                               "[clock] The wall clock was set back by 3 d 0 h 0 min" + said}));
}

// A heartbeat URL of only spaces is set but has no scheme: the heartbeat phase raises every cycle,
// which ends that cycle without ending the loop.
TEST_F(Watcher, ErrorInACycleIsReportedAndTheLoopGoesOn) {
  // Spaces make the API count as on, yet the URL has no scheme, so the heartbeat phase raises.
  write_config({{"api_url", "   "}, {"scan_interval", 1}});
  put_unit("P", "UM1", kNow - minutes(3));
  const auto loop_errors = [&] {
    const auto messages = log_messages();
    return std::count_if(messages.begin(), messages.end(),
                         [](const std::string& m) { return m.rfind("[loop-error] ", 0) == 0; });
  };
  ::testing::internal::CaptureStdout();
  // Two loop errors show that the loop went on after the first one.
  run_until([&] { return loop_errors() >= 2; });
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(state_.get("status"), ordered_json("error"));
  const std::string error = state_.get("last_error")->get<std::string>();
  EXPECT_FALSE(error.empty());
  // The error comes from a cycle, not from start-up.
  EXPECT_EQ(error.find("Config load failed"), std::string::npos);
  const auto messages = log_messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "[loop-error] " + error), loop_errors());
  // Each cycle still scanned and published before the failing phase.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "UM1      Age: 0h 3m  Last: 2024-06-01 11:57:00  Project: P"),
            loop_errors());
  // The units published before the phase failed remain.
  EXPECT_EQ(state_.get("units")->size(), 1u);
  EXPECT_NE(out.find("[loop-error] " + error + "\n"), std::string::npos) << out;
}

TEST_F(Watcher, NewRunResetsItsKeys) {
  write_config();
  fs_create_root();
  // Leftovers of an earlier run that start-up must reset.
  state_.set("status", "error");
  state_.set("last_error", "old");
  state_.set("update_available", true);
  state_.set("units", ordered_json::array({1}));
  run_one_cycle();
  EXPECT_EQ(state_.get("last_error"), ordered_json(nullptr));
  EXPECT_EQ(state_.get("update_available"), ordered_json(false));
  EXPECT_EQ(state_.get("units"), ordered_json::array());
}

}  // namespace
}  // namespace varnock
