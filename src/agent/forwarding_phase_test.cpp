#include "agent/forwarding_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "core/times.h"
#include "fake_clock.h"
#include "forwarder/diagnostics.h"
#include "forwarder/forward_state.h"
#include "forwarder/state_journal.h"
#include "platform/digest.h"
#include "platform_support.h"
#include "qmr_server.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::ImportReply;
using test::ImportUpload;
using test::RecordingQmrServer;

// "http://127.0.0.1:port" -> "http://user:s3cr3t-pw@127.0.0.1:port"
std::string with_password(const std::string& url) {
  return "http://user:s3cr3t-pw@" + url.substr(7);
}

class PhaseTest : public ::testing::Test {
 public:
  PhaseTest() {
    fs::create_directories(tmp.sub("logs"));
    run.log_file = tmp.sub("logs/varnock.log");
    run.log_dir = tmp.sub("logs");
    run.thordata_root = tmp.sub("THORDATA");
    run.forwarding_on = true;
    run.forward_interval = 60;
    run.quiescence_seconds = 5;
    run.missing_report_grace_seconds = 60;
    run.upload_timeout = 5;
    run.max_forwards_per_pass = 500;
    run.max_event_age_days = 365;
    run.primary_state_path = tmp.sub("logs/varnock_forwarded.json");
    run.mirror_state_path = tmp.sub("logs/varnock_forwarded_mirror.json");
    fs::create_directories(tmp.sub("THORDATA/Bridge/UM11719"));
  }

  void event(const std::string& name, bool with_report, std::chrono::seconds age = 600s) {
    const std::string unit = tmp.sub("THORDATA/Bridge/UM11719/");
    test::write_file(unit + name, "data of " + name);
    test::set_mtime(unit + name, clock.now() - age);
    if (with_report) {
      test::write_file(unit + "TXT/" + name + ".txt", "report");
      test::set_mtime(unit + "TXT/" + name + ".txt", clock.now() - age);
    }
  }

  // The agent log's messages, without their time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(test::read_file(run.log_file));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(line.substr(line.find(' ') + 1));
    }
    return out;
  }

  // Runs `f` and returns what it printed, line by line.
  template <typename F>
  std::vector<std::string> console_of(F&& f) {
    testing::internal::CaptureStdout();
    f();
    std::istringstream in(testing::internal::GetCapturedStdout());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // 400 entries: a state file large enough to keep its journal between passes.
  void seed_large_state() {
    ForwardState seeded(run.primary_state_path);
    for (int i = 0; i < 400; ++i) {
      seeded.mark_forwarded_unsaved(sha256_hex("old " + std::to_string(i)),
                                    "UM11719_20200101000000.IDFW", 16384);
    }
    ASSERT_TRUE(seeded.save());
  }

  // A phase whose set-up lines are kept off the test's output.
  std::unique_ptr<ForwardingPhase> quiet_phase() {
    std::unique_ptr<ForwardingPhase> p;
    console_of([&] { p = std::make_unique<ForwardingPhase>(run, state, clock); });
    return p;
  }

  test::TempDir tmp;
  test::FakeClock clock;
  StatusRecord state;
  RunValues run;
};

TEST_F(PhaseTest, ForwardingOffOpensNothingButStillAnnouncesTheHeartbeatMirror) {
  for (const std::string url : {"", "http://127.0.0.1:9"}) {
    run.forwarding_on = url.empty();
    run.qmr_url = url;
    run.mirror_qmr_url = "http://127.0.0.1:9";
    run.mirror_api_url = "https://u:hb-pass@backend/api/series4/heartbeat";
    std::unique_ptr<ForwardingPhase> phase;
    const auto printed = console_of([&] {
      phase = std::make_unique<ForwardingPhase>(run, state, clock);
      phase->run_cycle();
    });
    EXPECT_TRUE(printed.empty());
    // On without an address is a fault the tray shows; off is not.
    EXPECT_EQ(state.get("qmr_status"), url.empty() ? "fail" : "disabled");
    EXPECT_EQ(state.get("last_forward"), nullptr);
    EXPECT_EQ(state.get("last_forward_counts"), nullptr);
  }
  const std::string mirror_line =
      "[mirror] heartbeat mirror enabled  url=https://u:***@backend/api/series4/heartbeat";
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "[qmr] forwarding is on but qmr_url is empty: no events are forwarded "
                             "until a QMR server address is set",
                             mirror_line,
                             "[qmr] forwarding without a QMR server address ended: forwarding is "
                             "off",
                             mirror_line}));
  EXPECT_FALSE(fs::exists(run.primary_state_path));
  EXPECT_FALSE(fs::exists(run.mirror_state_path));
}

TEST_F(PhaseTest, SetUpAnnouncesBothStoresWithoutPasswords) {
  {
    ForwardState seeded(run.primary_state_path, clock);
    seeded.mark_forwarded(sha256_hex("x"), "UM1_20240101000000.IDFW", 1);
  }
  run.qmr_url = "https://qmr:s3cr3t-pw@qmr.example/";
  run.mirror_qmr_url = "https://m:m1rr0r-pw@mirror.example";
  state.set("last_forward", "earlier");
  const auto printed = console_of([&] { ForwardingPhase phase(run, state, clock); });
  EXPECT_EQ(printed, (std::vector<std::string>{
                         "[QMR] forwarder ready  url=https://qmr:***@qmr.example/  known=1",
                         "[MIRROR] event mirror ready  url=https://m:***@mirror.example"}));
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "[qmr] forwarder ready  url=https://qmr:***@qmr.example/  state_file=" +
                    run.primary_state_path + "  known=1",
                "[mirror] event mirror ready  url=https://m:***@mirror.example  state=" +
                    run.mirror_state_path + "  known=0"}));
  EXPECT_EQ(state.get("qmr_status"), "ready");
  EXPECT_EQ(state.get("last_forward"), nullptr);
  EXPECT_EQ(state.get("last_forward_counts"), nullptr);
}

TEST_F(PhaseTest, PassWithAnErrorPublishesItsCountsAndSummary) {
  event("UM11719_20231219163444.IDFW", true, 600s);
  event("UM11719_20231219163445.IDFH", false, 500s);
  event("UM11719_20231219163446.IDFW", false, 400s);
  RecordingQmrServer primary([](const ImportUpload& u) -> ImportReply {
    if (u.filenames[0].ends_with("46.IDFW")) {
      return {200, R"({"results": [{"filename": "UM11719_20231219163446.IDFW", "status": "error",
                                    "detail": "bad file"}]})"};
    }
    return RecordingQmrServer::all_ok(u);
  });
  RecordingQmrServer mirror;
  run.qmr_url = with_password(primary.base_url());
  run.mirror_qmr_url = mirror.base_url();
  const auto phase = quiet_phase();
  const auto printed = console_of([&] { phase->run_cycle(); });

  EXPECT_EQ(printed,
            std::vector<std::string>{"[qmr] pass scanned=3 forwarded=2 errors=1 with_report=1"});
  EXPECT_EQ(state.get("qmr_status"), "fail");
  EXPECT_EQ(state.get("last_forward_counts")->dump(),
            R"({"scanned":3,"forwarded":2,"errors":1,"with_report":1})");
  const auto last = parse_local_iso(state.get("last_forward")->get<std::string>());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, to_local(clock.now()));

  const auto lines = log_lines();
  const std::vector<std::string> expected_tail = {
      "[forward] OK  UM11719_20231219163444.IDFW  (35B, + UM11719_20231219163444.IDFW.txt "
      "attached, inserted=1, skipped=0)",
      "[forward] OK  UM11719_20231219163445.IDFH  (35B, (histogram, no report expected), "
      "inserted=1, skipped=0)",
      "[forward] ERR UM11719_20231219163446.IDFW: bad file",
      "[qmr] pass scanned=3 forwarded=2 errors=1 with_report=1",
      "[mirror] [forward] OK  UM11719_20231219163444.IDFW  (35B, + "
      "UM11719_20231219163444.IDFW.txt attached, inserted=1, skipped=0)",
      "[mirror] [forward] OK  UM11719_20231219163445.IDFH  (35B, (histogram, no report "
      "expected), inserted=1, skipped=0)",
      "[mirror] [forward] OK  UM11719_20231219163446.IDFW  (35B, no report, inserted=1, "
      "skipped=0)",
      "[mirror] pass forwarded=3 errors=0",
  };
  ASSERT_GE(lines.size(), expected_tail.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - expected_tail.size(), lines.end()),
            expected_tail);
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cr3t-pw"), std::string::npos) << l;

  // The stores are independent: each has its own file with its own successes.
  EXPECT_EQ(ForwardState(run.primary_state_path).count(), 2u);
  EXPECT_EQ(ForwardState(run.mirror_state_path).count(), 3u);
}

TEST_F(PhaseTest, NothingPendingIsOkWithFourZeros) {
  RecordingQmrServer primary;
  run.qmr_url = primary.base_url();
  auto phase_owner = quiet_phase();
  ForwardingPhase& phase = *phase_owner;
  const auto printed = console_of([&] { phase.run_cycle(); });
  EXPECT_EQ(printed,
            std::vector<std::string>{"[qmr] pass scanned=0 forwarded=0 errors=0 with_report=0"});
  EXPECT_EQ(state.get("qmr_status"), "ok");
}

TEST_F(PhaseTest, PassesRunOnlyOnceTheForwardIntervalHasPassed) {
  // From local noon: the test moves the clock by minutes and by days, and from a start just
  // before midnight the log would be moved aside under it and its lines not counted.
  LocalDateTime noon = to_local(clock.now());
  noon.time = date::floor<date::days>(noon.time) + 12h;
  clock.set(local_to_utc(noon, local_zone()));
  RecordingQmrServer primary;
  run.qmr_url = primary.base_url();
  run.mirror_qmr_url = primary.base_url();
  auto phase_owner = quiet_phase();
  ForwardingPhase& phase = *phase_owner;
  auto passes = [&] {
    int n = 0;
    for (const auto& l : log_lines()) n += l.rfind("[qmr] pass ", 0) == 0;
    return n;
  };
  auto mirror_passes = [&] {
    int n = 0;
    for (const auto& l : log_lines()) n += l.rfind("[mirror] pass ", 0) == 0;
    return n;
  };
  console_of([&] {
    phase.run_cycle();  // the first cycle always forwards
    EXPECT_EQ(passes(), 1);
    clock.advance(59.9s);
    phase.run_cycle();
    EXPECT_EQ(passes(), 1);
    clock.advance(0.1s);
    phase.run_cycle();
    EXPECT_EQ(passes(), 2);
    clock.advance(10s);
    phase.run_cycle();
    EXPECT_EQ(passes(), 2);
  });
  // The interval is elapsed time: a wall clock put back an hour or two days, or forward, neither
  // holds passes up nor hurries them.
  console_of([&] {
    clock.advance(50s);
    phase.run_cycle();
  });
  int expected = 3;
  EXPECT_EQ(passes(), expected);
  for (const auto step : {-1h, -48h, 48h}) {
    SCOPED_TRACE(step.count());
    console_of([&] {
      clock.step(step);
      clock.advance(59s);
      phase.run_cycle();
    });
    EXPECT_EQ(passes(), expected);
    console_of([&] {
      clock.advance(1s);
      phase.run_cycle();
    });
    EXPECT_EQ(passes(), ++expected);
  }
  EXPECT_EQ(mirror_passes(), 6) << ::testing::PrintToString(log_lines());
  // Six mirror probes and the primary's: its first, and one more once five minutes had passed
  // without anything sent.
  EXPECT_EQ(primary.health_probes(), 8);
}

TEST_F(PhaseTest, FailingPrimaryPassStillRunsTheMirrorPass) {
  event("UM11719_20231219163444.IDFW", true);
  test::RawLoopbackServer cut(test::RawBehaviour::SendReplyThenClose,
                              "HTTP/1.1 200 OK\r\nContent-Length: 80\r\n\r\n{\"results\"");
  RecordingQmrServer mirror;
  run.qmr_url = cut.base_url();
  run.mirror_qmr_url = mirror.base_url();
  auto phase_owner = quiet_phase();
  ForwardingPhase& phase = *phase_owner;
  const auto printed = console_of([&] { phase.run_cycle(); });
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].rfind("[qmr] pass failed: ", 0), 0u) << printed[0];
  EXPECT_EQ(state.get("qmr_status"), "fail");
  EXPECT_EQ(state.get("last_forward"), nullptr);
  EXPECT_EQ(state.get("last_forward_counts"), nullptr);
  EXPECT_EQ(mirror.binaries(), std::vector<std::string>{"UM11719_20231219163444.IDFW"});
  const auto lines = log_lines();
  EXPECT_EQ(lines.back(), "[mirror] pass forwarded=1 errors=0");
  EXPECT_NE(std::find(lines.begin(), lines.end(), printed[0]), lines.end());
}

TEST_F(PhaseTest, UnreachableMirrorIsSkippedAndCatchesUpLater) {
  event("UM11719_20231219163444.IDFW", true);
  RecordingQmrServer primary;
  const int port = test::unused_loopback_port();
  run.qmr_url = primary.base_url();
  run.mirror_qmr_url = "http://m:m1rr0r-pw@127.0.0.1:" + std::to_string(port);
  auto phase_owner = quiet_phase();
  ForwardingPhase& phase = *phase_owner;
  console_of([&] { phase.run_cycle(); });
  EXPECT_EQ(log_lines().back(),
            "[mirror] forward skipped (unreachable/error): http://m:***@127.0.0.1:" +
                std::to_string(port));
  EXPECT_FALSE(fs::exists(run.mirror_state_path));
  EXPECT_EQ(state.get("qmr_status"), "ok");
}

TEST_F(PhaseTest, LoggingOffDropsLogLinesButKeepsConsoleLines) {
  event("UM11719_20231219163444.IDFW", true);
  RecordingQmrServer primary;
  run.qmr_url = primary.base_url();
  run.mirror_qmr_url = primary.base_url();
  run.mirror_api_url = "http://backend/hb";
  run.logging_on = false;
  const auto printed = console_of([&] {
    ForwardingPhase phase(run, state, clock);
    phase.run_cycle();
  });
  EXPECT_EQ(printed.size(), 3u);
  EXPECT_FALSE(fs::exists(run.log_file));
  EXPECT_EQ(primary.uploads().size(), 2u);
}

// The tray restarts the loop while the old run is inside a pass: the old run records the upload
// it has on its way and sends nothing more; the new run waits for that, then sends the rest.
TEST_F(PhaseTest, ARestartedRunFencesTheOldPassAndSendsEachEventOnce) {
  event("UM11719_20231219163444.IDFW", true, 600s);
  event("UM11719_20231219163445.IDFW", true, 500s);
  event("UM11719_20231219163446.IDFW", true, 400s);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  RecordingQmrServer primary([&](const ImportUpload& u) {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    return RecordingQmrServer::all_ok(u);
  });
  run.qmr_url = primary.base_url();

  testing::internal::CaptureStdout();
  ForwardingPhase old_run(run, state, clock);
  std::thread old_thread([&] { old_run.run_cycle(); });
  entered.get_future().wait();
  // The new run starts while the old one is inside its pass.
  ForwardingPhase new_run(run, state, clock);
  std::thread new_thread([&] { new_run.run_cycle(); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(primary.uploads().size(), 1u);
  release.set_value();
  old_thread.join();
  new_thread.join();
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(primary.binaries(),
            (std::vector<std::string>{"UM11719_20231219163444.IDFW", "UM11719_20231219163445.IDFW",
                                      "UM11719_20231219163446.IDFW"}));
  EXPECT_EQ(ForwardState(run.primary_state_path).count(), 3u);
  // The status is the new run's: the old one left the record alone once it was fenced.
  EXPECT_EQ(state.get("last_forward_counts")->dump(),
            R"({"scanned":2,"forwarded":2,"errors":0,"with_report":2})");
  const auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[qmr] pass ended early: the agent loop was stopped or restarted"),
            lines.end());
}

// A run whose stop signal is set starts no pass and no upload, even when a pass is due.
TEST_F(PhaseTest, AStoppedRunForwardsNothing) {
  event("UM11719_20231219163444.IDFW", true);
  RecordingQmrServer primary;
  run.qmr_url = primary.base_url();
  StopSignal stop;
  testing::internal::CaptureStdout();
  ForwardingPhase phase(run, state, clock, &stop);
  stop.set();
  phase.run_cycle();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(primary.uploads().empty());
  EXPECT_FALSE(fs::exists(run.primary_state_path));
}

// Over a large state (which keeps its journal between passes): an earlier run passes over one new
// event, a newer run with its state at `new_state_path` over another, then the earlier run ends;
// `then` runs while the newer run still lives.
template <typename F>
void earlier_run_ends_after_a_newer_runs_pass(PhaseTest& t, const std::string& new_state_path,
                                              F&& then) {
  t.seed_large_state();
  RecordingQmrServer primary;
  t.run.qmr_url = primary.base_url();
  testing::internal::CaptureStdout();
  auto old_run = std::make_unique<ForwardingPhase>(t.run, t.state, t.clock);
  t.event("UM11719_20231219163444.IDFW", true);
  old_run->run_cycle();
  t.run.primary_state_path = new_state_path;
  ForwardingPhase new_run(t.run, t.state, t.clock);
  t.event("UM11719_20231219163445.IDFW", true);
  new_run.run_cycle();
  old_run.reset();
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(primary.uploads().size(), 2u);
  then();
}

// What a crash would leave: the entries of the state file and its journal as they stand.
size_t entries_on_disk(const std::string& path) {
  ForwardState on_disk(path);
  on_disk.abandon();
  return on_disk.count();
}

// The earlier run must not fold its older view into the file over the newer run's entries.
TEST_F(PhaseTest, AnOldRunEndingAfterANewRunsPassLosesNoneOfItsEntries) {
  const std::string path = run.primary_state_path;
  const std::string journal = path + kStateJournalSuffix;
  earlier_run_ends_after_a_newer_runs_pass(*this, path, [&] {
    EXPECT_EQ(entries_on_disk(path), 402u);
    // The program's end folds the journal into the file while the run still lives.
    ASSERT_TRUE(fs::exists(journal));
    fold_forward_journals();
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(entries_on_disk(path), 402u);
  });
}

// A run that the settings moved to another state path takes the journal along; the earlier run
// must not write its state at the old path again.
TEST_F(PhaseTest, AnOldRunEndingAfterItsStateMovedLeavesTheOldPathEmpty) {
  run.config_folder = tmp.sub("cfg");
  fs::create_directories(run.config_folder);
  const std::string old_path = run.primary_state_path;
  const std::string new_path = tmp.sub("moved/varnock_forwarded.json");
  earlier_run_ends_after_a_newer_runs_pass(*this, new_path, [&] {
    EXPECT_FALSE(fs::exists(old_path));
    EXPECT_FALSE(fs::exists(old_path + kStateJournalSuffix));
    EXPECT_EQ(entries_on_disk(new_path), 402u);
  });
}

// The old run was inside a slow heartbeat while the new run moved the state to the new log
// folder; its next cycle must neither send the archive again nor leave a state at the old path.
TEST_F(PhaseTest, AnOldRunWhoseStateMovedSendsNothingInItsNextCycle) {
  run.config_folder = tmp.sub("cfg");
  fs::create_directories(run.config_folder);
  event("UM11719_20231219163444.IDFW", true, 600s);
  RecordingQmrServer primary;
  run.qmr_url = primary.base_url();
  const std::string old_path = run.primary_state_path;
  testing::internal::CaptureStdout();
  ForwardingPhase old_run(run, state, clock);
  old_run.run_cycle();
  run.primary_state_path = tmp.sub("moved/varnock_forwarded.json");
  ForwardingPhase new_run(run, state, clock);
  event("UM11719_20231219163445.IDFW", true, 500s);
  new_run.run_cycle();
  clock.advance(120s);
  old_run.run_cycle();
  new_run.run_cycle();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(primary.binaries(), (std::vector<std::string>{"UM11719_20231219163444.IDFW",
                                                          "UM11719_20231219163445.IDFW"}));
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_FALSE(fs::exists(old_path + kStateJournalSuffix));
  EXPECT_EQ(entries_on_disk(run.primary_state_path), 2u);
}

// A forward state that is there but cannot be read (here: not a regular file, which would also
// block a reader) pauses forwarding with the reason in the log and the tray's status, leaves the
// loop free, and resumes without sending anything again once it can be read.
TEST_F(PhaseTest, AStateThatCannotBeReadPausesForwardingAndResumesWithoutResending) {
  const std::string path = run.primary_state_path;
  const std::string journal = path + kStateJournalSuffix;
  struct Case {
    const char* name;
    std::string blocked;  // made into something that is no regular file
    bool pipe;
    const char* reason;
  };
  const Case cases[] = {{"JournalIsAPipe", journal, true, "not a regular file"},
                        {"StateFileIsAPipe", path, true, "not a regular file"},
                        {"StateFileIsAFolder", path, false, "Is a directory"}};
  RecordingQmrServer primary;
  run.qmr_url = primary.base_url();
  event("UM11719_20231219163444.IDFW", true, 600s);
  {
    auto first = quiet_phase();
    console_of([&] { first->run_cycle(); });
  }
  ASSERT_EQ(primary.uploads().size(), 1u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (fs::exists(path)) fs::rename(path, tmp.sub("kept.json"));
    if (c.pipe) {
      ASSERT_TRUE(test::make_fifo(c.blocked));
    } else {
      fs::create_directories(c.blocked);
    }
    if (c.blocked == journal) fs::rename(tmp.sub("kept.json"), path);
    const size_t lines_before = log_lines().size();
    auto phase = quiet_phase();
    console_of([&] { phase->run_cycle(); });
    EXPECT_EQ(primary.uploads().size(), 1u);
    EXPECT_EQ(state.get("qmr_status"), "fail");
    const auto paused = state.get(kQmrPausedKey);
    ASSERT_TRUE(paused && paused->is_string());
    EXPECT_NE(paused->get<std::string>().find(c.reason), std::string::npos) << paused->dump();
    const std::string line = "[qmr] forward state " + path + " cannot be read: ";
    const auto lines = log_lines();
    EXPECT_EQ(std::count_if(lines.begin() + lines_before, lines.end(),
                            [&](const std::string& l) { return l.rfind(line, 0) == 0; }),
              1);
    // Still paused at the next pass, and said once; then it can be read again.
    clock.advance(60s);
    console_of([&] { phase->run_cycle(); });
    EXPECT_EQ(log_lines().size(), lines.size());
    fs::remove(c.blocked);
    if (!fs::exists(path)) fs::rename(tmp.sub("kept.json"), path);
    clock.advance(60s);
    console_of([&] { phase->run_cycle(); });
    EXPECT_EQ(primary.uploads().size(), 1u);
    EXPECT_EQ(state.get("qmr_status"), "ok");
    EXPECT_EQ(state.get(kQmrPausedKey), nullptr);
    EXPECT_EQ(entries_on_disk(path), 1u);
  }
}

// A state file that cannot be read or written is told in the agent log too (standard error is
// lost in the tray), once while the same failure repeats pass after pass.
// A damaged primary state: the held history reaches the status record and the log once while it
// lasts, and its release once; an event written after the damage goes out meanwhile.
TEST_F(PhaseTest, AHeldHistoryIsShownOnceAndItsReleaseSendsIt) {
  event("UM11719_20231219163444.IDFW", true, 3600s);
  test::write_file(run.primary_state_path, "garbage, not a forward state");
  test::set_mtime(run.primary_state_path, clock.now() - 1800s);
  event("UM11719_20231219163445.IDFW", true, 600s);
  RecordingQmrServer primary;
  run.qmr_url = primary.base_url();
  auto phase_owner = quiet_phase();
  const auto held = state.get(kHistoryHeldKey);
  ASSERT_TRUE(held && held->is_string());
  EXPECT_NE(
      held->get<std::string>().find("forward state " + run.primary_state_path + " was damaged"),
      std::string::npos);
  console_of([&] {
    for (int pass = 0; pass < 3; ++pass) {
      phase_owner->run_cycle();
      clock.advance(60s);
    }
  });
  EXPECT_EQ(primary.uploads().size(), 1u);
  const auto count_lines = [&](const std::string& text) {
    const std::vector<std::string> lines = log_lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count_lines("[qmr] forward state " + run.primary_state_path + " was damaged; "), 1)
      << ::testing::PrintToString(log_lines());
  EXPECT_EQ(state.get(kHistoryHeldKey), held);

  EXPECT_EQ(release_held_history(run.primary_state_path), std::nullopt);
  console_of([&] {
    for (int pass = 0; pass < 2; ++pass) {
      phase_owner->run_cycle();
      clock.advance(60s);
    }
  });
  EXPECT_EQ(primary.uploads().size(), 2u);
  EXPECT_EQ(state.get(kHistoryHeldKey), nlohmann::ordered_json(nullptr));
  EXPECT_EQ(count_lines("[qmr] the held history of " + run.primary_state_path +
                        " is released; it goes out now"),
            1);
}

TEST_F(PhaseTest, ForwardStateWarningsReachTheLogOnceWhileTheyRepeat) {
  event("UM11719_20231219163444.IDFW", true);
  RecordingQmrServer primary;
  run.qmr_url = primary.base_url();
  // A folder where the rewrite's temporary file goes: the file reads, but no save can succeed.
  fs::create_directories(run.primary_state_path + ".tmp/inside");
  DiagCapture standard_error;
  auto phase_owner = quiet_phase();
  console_of([&] {
    for (int pass = 0; pass < 3; ++pass) {
      phase_owner->run_cycle();
      clock.advance(60s);
    }
  });
  int saves_failed = 0;
  for (const auto& w : standard_error.warnings()) saves_failed += w.rfind("failed to save", 0) == 0;
  // Standard error has it at every attempt (the save after the upload and the rewrite at the end
  // of the pass), so at least once a pass; the log has it once.
  EXPECT_GE(saves_failed, 3);
  std::vector<std::string> state_lines;
  for (const auto& l : log_lines()) {
    if (l.rfind("[qmr] forward state: ", 0) == 0) state_lines.push_back(l);
  }
  ASSERT_EQ(state_lines.size(), 1u) << ::testing::PrintToString(log_lines());
  EXPECT_EQ(state_lines[0].rfind("[qmr] forward state: failed to save forward state to " +
                                     run.primary_state_path + ": ",
                                 0),
            0u)
      << state_lines[0];
}

}  // namespace
}  // namespace varnock
