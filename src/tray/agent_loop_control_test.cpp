/*
 * These tests cover the thread registry and AgentLoopControl. Most use RecordingLoop, which logs
 * the signal each run gets and ends on that signal or on a shared release signal. The last test
 * runs the default loop against a temporary configuration folder. Every test ends with no loop
 * thread left, either through RecordingLoop's destructor or through an explicit wait, because the
 * loops touch objects the test owns.
 */
#include "tray/agent_loop_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/json_text.h"
#include "core/paths.h"
#include "env_guard.h"
#include "process.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A stand-in agent loop that only remembers the signals it was given and, unless told to ignore
// it, returns once its own signal is set.
struct RecordingLoop {
  std::mutex mutex;
  std::vector<std::shared_ptr<StopSignal>> signals;
  std::atomic<int> finished{0};
  std::atomic<bool> ignore_stop{false};
  StopSignal release;  // ends loops that ignore their stop signal
  // The loops use this object until they end.
  ~RecordingLoop() {
    release.set();
    // Blocks the end of the test until the count is zero: the loops capture this object, so they
    // must end before its members are destroyed.
    EXPECT_TRUE(wait_for_background_threads(seconds(60)));
  }

  AgentLoopControl::Loop loop() {
    return [this](StatusRecord&, std::shared_ptr<StopSignal> stop) {
      {
        std::lock_guard lock(mutex);
        signals.push_back(stop);
      }
      // Read once when a run begins; a run that ignores its signal waits only on release, for at
      // most 30 s.
      if (ignore_stop) {
        release.wait_for(seconds(30));
      } else {
        stop->wait_for(seconds(30));
      }
      ++finished;
    };
  }
  size_t runs() {
    std::lock_guard lock(mutex);
    return signals.size();
  }
};

// What a body holds is gone, and its done signal set, once the wait says no thread runs.
TEST(BackgroundThreads, TheWaitEndsWhenTheLastBodyHasEndedAndIsBoundedBefore) {
  // Starting from zero ensures that the false result below comes from this test's own thread.
  ASSERT_TRUE(wait_for_background_threads(seconds(60)));
  StopSignal release;
  auto held = std::make_shared<int>(0);
  const auto done =
      start_background_thread("test", [&release, held] { release.wait_for(seconds(30)); });
  std::weak_ptr<int> watched = held;
  // After this the body's capture is the only owner, so expiry later shows that the thread
  // released its body.
  held.reset();
  // release is not set yet, so the body is still counted and the 100 ms wait fails.
  EXPECT_FALSE(wait_for_background_threads(milliseconds(100)));
  EXPECT_FALSE(done->is_set());
  release.set();
  EXPECT_TRUE(wait_for_background_threads(seconds(30)));
  EXPECT_TRUE(done->is_set());
  // body is cleared before count_out, so the int is freed by the time the count reaches zero.
  EXPECT_TRUE(watched.expired());
}

TEST(AgentLoopControl, RestartResetsExactlyItsFourKeysAndStartsAFreshRun) {
  RecordingLoop recording;
  AgentLoopControl control(recording.loop());
  control.start_watcher();
  ASSERT_TRUE(test::wait_until([&] { return recording.runs() == 1; }, seconds(5)));

  StatusRecord& s = control.state();
  const ordered_json counts = {{"scanned", 4}, {"forwarded", 2}, {"errors", 0}};
  s.set("status", "error");
  s.set("units", ordered_json::array({{{"uid", "UM1"}}}));
  s.set("last_scan", "2024-06-01T12:00:00.000000");
  s.set("last_error", "boom");
  s.set("log_dir", "/var/log/varnock");
  s.set("cfg", {{"scan_interval", 60}});
  s.set("update_available", true);
  s.set("api_status", "fail");
  s.set("qmr_status", "ok");
  s.set("last_forward", "2024-06-01T11:59:00.000000");
  s.set("last_forward_counts", counts);
  // Taken after every set: only the four keys may differ, so a restart that touched any other key
  // fails the comparison below.
  ordered_json expected = s.snapshot();
  expected["status"] = "starting";
  expected["units"] = ordered_json::array();
  expected["last_scan"] = nullptr;
  expected["last_error"] = nullptr;

  const auto old_signal = control.stop_event();
  control.restart_watcher();
  // reset_for_restart runs before restart_watcher returns, so the record already shows the reset
  // values here.
  EXPECT_EQ(s.snapshot(), expected);
  ASSERT_TRUE(test::wait_until([&] { return recording.runs() == 2; }, seconds(5)));
  EXPECT_TRUE(old_signal->is_set());
  EXPECT_EQ(recording.finished.load(), 1);  // the old run ended before the new one started
  EXPECT_NE(control.stop_event(), old_signal);
  EXPECT_FALSE(control.stop_event()->is_set());
  // The second run got the fresh, unset signal, not the old one.
  EXPECT_EQ(recording.signals[1], control.stop_event());

  control.stop_watcher();
  EXPECT_TRUE(test::wait_until([&] { return recording.finished == 2; }, seconds(5)));
}

TEST(AgentLoopControl, StopWaitIsBoundedAndANewRunStartsBesideAnOldOneStillInItsCycle) {
  RecordingLoop recording;
  recording.ignore_stop = true;
  // The loop ignores its signal, so the restart waits the full 200 ms; the bounds of 190 ms and 3
  // s leave room for timer slack.
  AgentLoopControl control(recording.loop(), milliseconds(200));
  control.start_watcher();
  ASSERT_TRUE(test::wait_until([&] { return recording.runs() == 1; }, seconds(5)));

  const auto started = std::chrono::steady_clock::now();
  control.restart_watcher();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, milliseconds(190));
  EXPECT_LT(waited, seconds(3));
  ASSERT_TRUE(test::wait_until([&] { return recording.runs() == 2; }, seconds(5)));
  // Neither run has ended: both wait on release.
  EXPECT_EQ(recording.finished.load(), 0);
  EXPECT_TRUE(recording.signals[0]->is_set());  // the old run keeps its own, set, signal
  EXPECT_FALSE(recording.signals[1]->is_set());
  // running() follows only the second run's done signal.
  EXPECT_TRUE(control.running());

  recording.release.set();
  EXPECT_TRUE(test::wait_until([&] { return recording.finished == 2; }, seconds(5)));
  EXPECT_FALSE(control.running());
}

TEST(AgentLoopControl, NothingStartsAfterClose) {
  RecordingLoop recording;
  AgentLoopControl control(recording.loop());
  control.start_watcher();
  ASSERT_TRUE(test::wait_until([&] { return recording.runs() == 1; }, seconds(5)));
  control.close();
  EXPECT_TRUE(control.stop_event()->is_set());
  control.restart_watcher();  // a settings save racing with Exit
  control.start_watcher();
  // Only the first run ends, on the signal close() set; runs stays 1 because neither call after
  // close() launched another.
  ASSERT_TRUE(test::wait_until([&] { return recording.finished == 1; }, seconds(5)));
  EXPECT_EQ(recording.runs(), 1u);
}

TEST(AgentLoopControl, RestartedAgentLoopReadsTheNewConfiguration) {
  test::TempDir dir;
  test::EnvGuard env;
  // LOCALAPPDATA points into dir, and the file is written to local/Varnock under it, which is
  // where the default loop is expected to read it.
  env.set("LOCALAPPDATA", dir.sub("local"));
  env.unset("APPDATA");
  const std::string config = join_path(dir.sub("local/Varnock"), "config.json");
  const auto write_config = [&](int scan_interval) {
    test::write_file(config, json_pretty_crlf(ordered_json{{"thordata_path", dir.sub("THORDATA")},
                                                           {"scan_interval", scan_interval},
                                                           {"enable_logging", false}}));
  };
  write_config(3600);

  // With no loop given, run_watcher runs.
  AgentLoopControl control;
  control.start_watcher();
  const auto scan_interval = [&] {
    const auto cfg = control.state().get("cfg");
    // Gives null when cfg is absent or lacks the key, so the waits keep polling until the loop
    // reports a value.
    return cfg && cfg->contains("scan_interval") ? (*cfg)["scan_interval"] : ordered_json();
  };
  ASSERT_TRUE(test::wait_until(
      [&] { return control.state().get("status") == ordered_json("running"); }, seconds(10)));
  EXPECT_EQ(scan_interval(), 3600);

  write_config(1800);
  // The fresh run loads the file again; 1800 appears in cfg once it has read the new content.
  control.restart_watcher();
  ASSERT_TRUE(test::wait_until([&] { return scan_interval() == 1800; }, seconds(10)));
  EXPECT_TRUE(test::wait_until(
      [&] { return control.state().get("status") == ordered_json("running"); }, seconds(10)));
  control.stop_watcher();
  EXPECT_FALSE(control.running());
  // The environment and the folder go with this test.
  EXPECT_TRUE(wait_for_background_threads(seconds(60)));
}

}  // namespace
}  // namespace varnock
