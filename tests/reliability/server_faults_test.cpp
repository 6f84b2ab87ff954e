// Server faults against varnock-devserver's fault switches: an import server that answers 500,
// closes without a reply, never answers or answers one byte a second; a mirror that hangs; a
// heartbeat backend that hangs. Every pass ends within its time-outs, counts its errors, records
// nothing for them and sends everything on the next good pass.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_process.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "forwarder/forward_state.h"
#include "forwarder/passes.h"
#include "loopback_server.h"
#include "process.h"
#include "temp_dir.h"
#include "text_search.h"

namespace varnock {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

class ServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"UM11719_20240101000000.IDFW", "UM11719_20240101000100.IDFH"}) {
      const std::string path = join_path(unit_, name);
      test::write_file(path, std::string("binary ") + name);
      test::set_mtime(path, std::chrono::system_clock::now() - 1h);
    }
    const std::string report = join_path(unit_, "TXT/UM11719_20240101000000.IDFW.txt");
    test::write_file(report, "report");
    test::set_mtime(report, std::chrono::system_clock::now() - 1h);
  }

  ForwardSettings settings(double timeout) const {
    ForwardSettings s;
    s.max_age_days = 36500;
    s.quiescence_seconds = 0;
    s.timeout = timeout;
    s.max_per_pass = 10;
    s.logger = [this](const std::string& line) { lines_.push_back(line); };
    return s;
  }

  test::TempDir dir_;
  std::string root_ = dir_.sub("THORDATA");
  std::string unit_ = join_path(root_, "Quarry/UM11719");
  std::string state_path_ = dir_.sub("state/varnock_forwarded.json");
  mutable std::vector<std::string> lines_;
};

struct FaultCase {
  const char* name;
  std::vector<std::string> switches;
};

TEST_F(ServerFaults, EveryImportFaultEndsWithinItsTimeOutRecordsNothingAndIsRetried) {
  const std::vector<FaultCase> cases = {
      {"HTTP 500", {"--fail-status", "500"}},
      {"closed without a reply", {"--close-without-reply"}},
      {"accepted and never answered", {"--never-answer"}},
      {"one byte a second", {"--trickle"}},
  };
  constexpr double kTimeout = 2.0;
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.sub("state"));
    ForwardState state(state_path_);
    {
      test::DevServerProcess faulty(c.switches);
      const auto start = SteadyClock::now();
      const PassCounts counts =
          forward_pending(root_, faulty.base_url(), state, settings(kTimeout)).counts.value();
      // Two uploads, each bounded by the time-out (plus a little for the sanitizers).
      EXPECT_LT(seconds_since(start), 2 * kTimeout + 2.0);
      EXPECT_EQ(counts.scanned, 2);
      EXPECT_EQ(counts.errors, 2);
      EXPECT_EQ(counts.forwarded, 0);
      EXPECT_EQ(state.count(), 0u);
      EXPECT_FALSE(std::filesystem::exists(state_path_));
    }
    test::DevServerProcess good;
    const PassCounts counts =
        forward_pending(root_, good.base_url(), state, settings(kTimeout)).counts.value();
    EXPECT_EQ(counts.forwarded, 2);
    EXPECT_EQ(counts.errors, 0);
    EXPECT_EQ(ForwardState(state_path_).count(), 2u);
  }
}

TEST_F(ServerFaults, AHungMirrorCostsNoMoreThanTheProbeTimeOut) {
  test::DevServerProcess hung({"--never-answer", "--fault-on", "all"});
  ForwardState mirror_state(state_path_);
  const auto start = SteadyClock::now();
  const auto counts =
      mirror_forward_pass(root_, hung.base_url(), mirror_state, settings(30.0)).counts;
  const double took = seconds_since(start);
  EXPECT_FALSE(counts.has_value());
  EXPECT_GE(took, kDefaultMirrorProbeTimeout - 0.1);
  EXPECT_LT(took, kDefaultMirrorProbeTimeout + 1.5);
  EXPECT_EQ(mirror_state.count(), 0u);

  // Back up: it receives everything it missed.
  test::DevServerProcess back;
  const auto caught_up =
      mirror_forward_pass(root_, back.base_url(), mirror_state, settings(5.0)).counts;
  ASSERT_TRUE(caught_up.has_value());
  EXPECT_EQ(caught_up->forwarded, 2);
}

// The agent as a process against a heartbeat backend that hangs or trickles: every heartbeat
// gives up after its time-out and the next one still comes at its interval.
TEST(HeartbeatFaults, AHangingOrTricklingBackendKeepsTheHeartbeatInterval) {
  for (const char* fault : {"--never-answer", "--trickle"}) {
    SCOPED_TRACE(fault);
    test::TempDir dir;
    test::DevServerProcess backend({fault, "--fault-on", "heartbeats"});
    const nlohmann::json cfg = {
        {"thordata_path", dir.sub("THORDATA")},
        {"scan_interval", 1},
        {"api_url", backend.base_url() + "/api/series4/heartbeat"},
        {"api_timeout", 1},
        {"api_interval", 3},
    };
    std::filesystem::create_directories(dir.sub("THORDATA"));
    test::write_file(dir.sub("local/Varnock/config.json"), cfg.dump());
    auto agent = test::start_agent(dir);
    const auto start = SteadyClock::now();
    const std::string failed = "[API] Unexpected error: Timeout was reached";
    auto attempts = [&] { return test::count_of(agent->stdout_text(), failed); };
    // Heartbeats start at 0 s, 3 s, 6 s and 9 s; each waits 1 s for its answer.
    ASSERT_TRUE(test::wait_until([&] { return attempts() >= 4; }, 20s)) << agent->stdout_text();
    const double took = seconds_since(start);
    EXPECT_GE(took, 9.0);
    EXPECT_LT(took, 13.0);
    test::interrupt_and_expect_clean_exit(*agent);
  }
}

}  // namespace
}  // namespace varnock
