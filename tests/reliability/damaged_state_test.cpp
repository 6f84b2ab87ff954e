// A forward state file overwritten with garbage, with varnock-agent and varnock-devserver as
// processes: the recorded history is not sent again, events written since go out at once, the
// hold outlives a restart, and `varnock-agent --send-held-history` sends the history.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent_config.h"
#include "agent_process.h"
#include "core/paths.h"
#include "loopback_server.h"
#include "process.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

class DamagedState : public ::testing::Test {
 protected:
  void SetUp() override {
    Json cfg = {{"thordata_path", root_},
                {"scan_interval", 1},
                {"log_file", log_},
                {"qmr_http_timeout", 5},
                {"qmr_state_file", state_}};
    test::set_quick_forwarding(cfg, server_.base_url());
    test::write_file(dir_.sub("local/Varnock/config.json"), cfg.dump());
  }

  // An event with its report, dated `age` before now.
  void event(int n, std::chrono::seconds age) {
    const std::string unit = join_path(root_, "Quarry/UM11719");
    const std::string name =
        "UM11719_202401010000" + std::string(n < 10 ? "0" : "") + std::to_string(n) + ".IDFW";
    const std::string report = join_path(unit, "TXT/" + name + ".txt");
    test::write_file(join_path(unit, name), "binary " + std::to_string(n));
    test::write_file(report, "report " + std::to_string(n));
    test::set_mtime(join_path(unit, name), std::chrono::system_clock::now() - age);
    test::set_mtime(report, std::chrono::system_clock::now() - age);
  }

  // Uploads per event name at the server.
  std::map<std::string, int> uploads() {
    std::map<std::string, int> out;
    const auto state = test::dev_server_state(server_.base_url());
    for (const auto& e : state.value("events", nlohmann::ordered_json::array())) {
      out[e.value("binary_name", std::string())] += e.value("uploads", 0);
    }
    return out;
  }
  int total_uploads() {
    int n = 0;
    for (const auto& [name, count] : uploads()) n += count;
    return n;
  }

  size_t log_lines_with(const std::string& text) {
    const std::string log = fs::exists(log_) ? test::read_file(log_) : std::string();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  test::TempDir dir_;
  std::string root_ = dir_.sub("THORDATA");
  std::string log_ = dir_.sub("logs/varnock.log");
  std::string state_ = dir_.sub("state/varnock_forwarded.json");
  test::DevServerProcess server_;
};

TEST_F(DamagedState, GarbageSendsNoneOfTheHistoryUntilTheOperatorDecides) {
  for (int n = 1; n <= 6; ++n) event(n, 2h);
  {
    auto agent = test::start_agent(dir_);
    ASSERT_TRUE(test::wait_until([&] { return total_uploads() == 6; }, 30s))
        << agent->stdout_text();
    test::interrupt_and_expect_clean_exit(*agent);
  }
  // One event that was written but never sent before the state was lost.
  event(7, 1h);
  // The file is lost whole, and with it the journal a stop during a pass may have left (what a
  // journal holds would be recovered).
  fs::remove(state_ + ".journal");
  test::write_file(state_, std::string(4096, '\x07') + "not a forward state");

  {
    auto agent = test::start_agent(dir_);
    ASSERT_TRUE(agent->wait_for_stdout("[qmr] pass scanned=0", 30s)) << agent->stdout_text();
    // Live monitoring goes on: an event written now goes out at once.
    std::this_thread::sleep_for(1100ms);
    event(8, 0s);
    ASSERT_TRUE(test::wait_until([&] { return total_uploads() == 7; }, 30s))
        << agent->stdout_text();
    std::this_thread::sleep_for(3s);
    test::interrupt_and_expect_clean_exit(*agent);
  }
  EXPECT_EQ(total_uploads(), 7);
  EXPECT_EQ(uploads()["UM11719_20240101000008.IDFW"], 1);
  EXPECT_EQ(log_lines_with("was damaged; events dated up to"), 1u);
  EXPECT_TRUE(fs::exists(state_ + ".held"));
  bool kept_aside = false;
  for (const auto& f : fs::directory_iterator(dir_.sub("state"))) {
    kept_aside = kept_aside || f.path().extension() == ".bad";
  }
  EXPECT_TRUE(kept_aside);

  // The hold outlives a restart. The operator's decision then sends the history: what the lost
  // file had recorded goes out a second time, the event never sent a first time.
  auto agent = test::start_agent(dir_);
  ASSERT_TRUE(agent->wait_for_stdout("[qmr] pass scanned=0", 30s)) << agent->stdout_text();
  EXPECT_EQ(total_uploads(), 7);
  test::ProcessOptions options = test::agent_options(dir_);
  options.args = {"--send-held-history"};
  test::Process decide(test::built_program("varnock-agent"), options);
  const auto status = decide.wait(20s);
  ASSERT_TRUE(status && status->success()) << decide.stdout_text() << decide.stderr_text();
  EXPECT_NE(decide.stdout_text().find("the operator chose to send the held history of " + state_),
            std::string::npos)
      << decide.stdout_text();
  ASSERT_TRUE(test::wait_until([&] { return total_uploads() == 14; }, 30s)) << agent->stdout_text();
  ASSERT_TRUE(
      test::wait_until([&] { return log_lines_with("is released; it goes out now") == 1; }, 10s));
  std::this_thread::sleep_for(2s);
  test::interrupt_and_expect_clean_exit(*agent);
  const auto sent = uploads();
  EXPECT_EQ(sent.size(), 8u);
  for (const auto& [name, count] : sent) {
    const bool once = name.ends_with("07.IDFW") || name.ends_with("08.IDFW");
    EXPECT_EQ(count, once ? 1 : 2) << name;
  }
  EXPECT_FALSE(fs::exists(state_ + ".held"));
}

}  // namespace
}  // namespace varnock
