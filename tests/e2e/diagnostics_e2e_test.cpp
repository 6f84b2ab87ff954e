// `varnock-agent --diagnostics` as a real process: the file it writes for support holds the log's
// tail and the masked settings, stays under its bound, and no password of the settings or of the
// proxy appears anywhere in it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "agent_process.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "diagnostics/diagnostics_file.h"
#include "loopback_server.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

std::string numbered_line(int n) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "2026-01-01T00:00:00+00:00 [info] log line %06d\r\n", n);
  return buf;
}

struct Written {
  int code = -1;
  std::string out;
  std::string err;
};

Written run_diagnostics(const test::TempDir& dir, std::vector<std::string> args,
                        const test::EnvChanges& env = {}) {
  test::ProcessOptions options = test::agent_options(dir);
  options.args = {"--diagnostics"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  for (const auto& [name, value] : env) options.env[name] = value;
  test::Process agent(test::built_program("varnock-agent"), options);
  const auto status = agent.wait(std::chrono::seconds(60));
  EXPECT_TRUE(status.has_value() && status->exited);
  return {status ? status->code : -1, agent.stdout_text(), agent.stderr_text()};
}

TEST(AgentDiagnostics, WritesTheLogTailAndMaskedSettingsWithoutAnyPassword) {
  test::TempDir dir;
  const std::string dead = "127.0.0.1:" + std::to_string(test::unused_loopback_port());
  const std::string config_folder = join_path(dir.sub("local"), "Varnock");
  const std::string log_file = join_path(join_path(config_folder, "agent_logs"), "varnock.log");
  std::string log;
  for (int n = 1; n <= 100000; ++n) log += numbered_line(n);
  test::write_file(log_file, log);
  test::write_file(join_path(config_folder, "config.json"),
                   json_pretty_crlf(ordered_json{
                       {"thordata_path", dir.sub("THORDATA")},
                       {"api_url", "http://ops:S3cretPw7@" + dead + "/api/series4/heartbeat"},
                       {"local_timezone", "UTC"},
                       {"qmr_forward_enabled", true},
                       {"qmr_url", "http://ops:S3cretPw7@" + dead},
                       {"update_source", "disabled"},
                       {"proxy_password", "Pr0xyP4ssword"}}));
  // The proxy the requests go through carries a password of its own.
  const test::EnvChanges proxy = {{"http_proxy", "http://proxyuser:EnvPr0xyPw@" + dead},
                                  {"no_proxy", std::nullopt},
                                  {"NO_PROXY", std::nullopt}};

  const std::string file = dir.sub("support/diagnostics.txt");
  const Written run = run_diagnostics(dir, {file}, proxy);
  EXPECT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Diagnostics written to " + file), std::string::npos) << run.out;

  const std::string text = test::read_file(file);
  EXPECT_LE(text.size(), kDiagnosticsMaxBytes);
  EXPECT_NE(text.find("log line 100000"), std::string::npos);
  EXPECT_NE(text.find("log line 099001"), std::string::npos);
  EXPECT_EQ(text.find("log line 099000"), std::string::npos);
  EXPECT_NE(text.find("\"api_url\": \"http://ops:***@" + dead + "/api/series4/heartbeat\""),
            std::string::npos);
  EXPECT_NE(text.find("\"proxy_password\": \"***\""), std::string::npos);
  EXPECT_NE(text.find("http://proxyuser:***@" + dead), std::string::npos);
  EXPECT_NE(text.find("\nExit code: 1\n"), std::string::npos);
  for (const char* secret : {"S3cretPw7", "Pr0xyP4ssword", "EnvPr0xyPw"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
  }
}

TEST(AgentDiagnostics, DefaultPlaceAndAFileThatCannotBeWritten) {
  test::TempDir dir;
  const std::string config_folder = join_path(dir.sub("local"), "Varnock");
  test::write_file(join_path(config_folder, "config.json"), R"({"update_source": "disabled"})");
  const std::string documents = dir.sub("documents");
  std::filesystem::create_directories(documents);

  const Written to_default = run_diagnostics(dir, {}, {{"XDG_DOCUMENTS_DIR", documents}});
  EXPECT_EQ(to_default.code, 0) << to_default.err;
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(documents)) {
    ++files;
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.rfind("varnock-diagnostics-", 0), 0u) << name;
    EXPECT_NE(to_default.out.find(entry.path().string()), std::string::npos) << to_default.out;
  }
  EXPECT_EQ(files, 1u);

  // A file where the folder should be.
  test::write_file(dir.sub("blocked"), "x");
  const Written refused = run_diagnostics(dir, {dir.sub("blocked/diagnostics.txt")});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("could not be written"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out.find("Diagnostics written"), std::string::npos) << refused.out;
}

}  // namespace
}  // namespace varnock
