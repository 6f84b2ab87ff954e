// Text from a hostile or broken server (a 1 MB version file, a 1 MB error reply) leaves log lines
// no longer than the log's ceiling and heartbeats no larger than theirs, with the updater and the
// agent loop writing one log as they do in the tray.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/agent_loop.h"
#include "agent/heartbeat.h"
#include "agent_config.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "env_guard.h"
#include "log/agent_log.h"
#include "loopback_server.h"
#include "process.h"
#include "temp_dir.h"
#include "update/update_check.h"

namespace varnock {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

TEST(OutsideText, HugeServerTextsLeaveBoundedLogLinesAndHeartbeats) {
  test::TempDir dir;
  test::EnvGuard env;
  env.set("LOCALAPPDATA", dir.sub("local"));
  env.unset("APPDATA");
  // A version no newer than ours, so the updater writes it into its "No update" line.
  const std::string version = "0." + std::string(999'998, '0');
  const std::string error_body(1'000'000, 'e');
  std::mutex mutex;
  std::vector<size_t> heartbeats;
  test::LoopbackServer server([&](httplib::Server& s) {
    s.Get("/api/updates/varnock/version.txt", [&](const httplib::Request&, httplib::Response& r) {
      r.set_content(version, "text/plain");
    });
    s.Post("/api/series4/heartbeat", [&](const httplib::Request& q, httplib::Response& r) {
      std::lock_guard lock(mutex);
      heartbeats.push_back(q.body.size());
      r.set_content("{}", "application/json");
    });
    s.Post("/db/import/idf_file", [&](const httplib::Request&, httplib::Response& r) {
      r.status = 500;
      r.set_content(error_body, "text/plain");
    });
    s.Get("/health", [](const httplib::Request&, httplib::Response& r) {
      r.set_content("{}", "application/json");
    });
  });

  const std::string root = dir.sub("THORDATA");
  const std::string unit = join_path(root, "Quarry/UM11719");
  test::write_file(join_path(unit, "UM11719_20240101000000.MLG"), "");
  test::write_file(join_path(unit, "UM11719_20240101000000.IDFW"), "event");
  test::set_mtime(join_path(unit, "UM11719_20240101000000.IDFW"),
                  std::chrono::system_clock::now() - 1h);
  ordered_json cfg = {{"thordata_path", root},
                      {"scan_interval", 1},
                      {"api_url", server.base_url() + "/api/series4/heartbeat"},
                      {"api_interval", 1},
                      {"qmr_missing_report_grace_seconds", 0},
                      {"qmr_max_event_age_days", 100000}};
  test::set_quick_forwarding(cfg, server.base_url());
  test::write_file(dir.sub("local/Varnock/config.json"), json_pretty_crlf(cfg));

  UpdaterContext context = default_updater_context();
  context.version = "0.4.1";
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(check_for_update_url(server.base_url(), context).tag.empty());

  StatusRecord state;
  auto stop = std::make_shared<StopSignal>();
  std::thread loop([&] { run_watcher(state, stop); });
  const std::string log = default_log_file();
  const bool enough = test::wait_until(
      [&] {
        std::lock_guard lock(mutex);
        return heartbeats.size() >= 3 &&
               test::read_file(log).find("[forward] ERR") != std::string::npos;
      },
      60s);
  stop->set();
  loop.join();
  ASSERT_TRUE(enough) << test::read_file(log).substr(0, 3000);

  const std::string text = test::read_file(log);
  size_t longest = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    longest = std::max(longest, end - at);
    at = end + 2;
  }
  // The time stamp, the message's ceiling and the note of the original length.
  EXPECT_LE(longest, kLogMessageChars + 100);
  EXPECT_NE(text.find("No update: server offers 0.000"), std::string::npos);
  EXPECT_NE(text.find("\u2026 (1000000 characters)"), std::string::npos);
  std::lock_guard lock(mutex);
  for (size_t size : heartbeats) EXPECT_LE(size, kLogTailBytes + 4096);
}

}  // namespace
}  // namespace varnock
