// The self-update end to end: a signed newer build published by the reference server is found,
// downloaded, verified, swapped in by the real /bin/sh script and started; a tampered one is not.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/paths.h"
#include "loopback_server.h"
#include "process.h"
#include "temp_dir.h"
#include "test_keys.h"
#include "update/update_apply.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() : server_({"--updates", dir_.sub("published")}) {
    fs::create_directories(dir_.sub("published"));
    fs::create_directories(dir_.sub("tmp"));
    // A folder name that would break a script that did not quote its paths.
    fs::create_directories(app_dir_);
    fs::copy_file(test::built_program("update-probe-old"), exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    test::write_file(
        dir_.sub("local/Varnock/config.json"),
        "{\"update_source\": \"url\", \"update_url\": \"" + server_.base_url() + "\"}");
    test::write_test_signing_key(dir_.sub("release.pem"));
    test::ProcessOptions print_key;
    print_key.args = {"--key", dir_.sub("release.pem"), "--print-public-key"};
    test::Process key(test::built_program("varnock-sign"), print_key);
    EXPECT_TRUE(key.wait(seconds(30)).value_or(test::ExitStatus{}).success());
    publisher_ = key.stdout_text().substr(0, 64);
  }

  // Publishes the new build, signed with the release key, as version 0.5.0.
  std::string publish_signed_new_build() {
    const std::string published = dir_.sub("published/varnock.exe");
    test::ProcessOptions signing;
    signing.args = {"--key", dir_.sub("release.pem"), "--output", published,
                    test::built_program("update-probe-new")};
    test::Process sign(test::built_program("varnock-sign"), signing);
    EXPECT_TRUE(sign.wait(seconds(30)).value_or(test::ExitStatus{}).success())
        << sign.stderr_text();
    test::write_file(dir_.sub("published/version.txt"), "0.5.0\n");
    return test::read_file(published);
  }

  std::optional<test::ExitStatus> run_old_program() {
    test::ProcessOptions options;
    options.args = {publisher_};
    options.env = {{"LOCALAPPDATA", dir_.sub("local")},
                   {"APPDATA", std::nullopt},
                   {"TMPDIR", dir_.sub("tmp")},
                   {"VARNOCK_PROBE_MARKER", marker_}};
    test::Process old(exe_, options);
    return old.wait(seconds(60));
  }

  std::string marker() const {
    return fs::exists(marker_) ? test::read_file(marker_) : std::string();
  }
  std::string updater_log() const {
    return test::read_file(dir_.sub("local/Varnock/agent_logs/varnock.log"));
  }
  bool temp_is_empty() const { return fs::is_empty(dir_.sub("tmp")); }

  test::TempDir dir_;
  test::DevServerProcess server_;
  std::string app_dir_ = dir_.sub("app it's $HOME");
  std::string exe_ = join_path(app_dir_, "varnock");
  std::string marker_ = dir_.sub("started.txt");
  std::string publisher_;
};

TEST_F(SelfUpdate, SignedNewerBuildIsSwappedInAndStarted) {
  const std::string old_program = test::read_file(exe_);
  const std::string new_program = publish_signed_new_build();
  const auto status = run_old_program();
  ASSERT_TRUE(status && status->success()) << updater_log();
  EXPECT_TRUE(test::wait_until([&] { return marker().find("started 0.5.0") != std::string::npos; },
                               seconds(30)))
      << marker() << updater_log();
  EXPECT_EQ(marker(), "started 0.4.1\nstarted 0.5.0\n");
  EXPECT_EQ(test::read_file(exe_), new_program);
  EXPECT_EQ(test::read_file(exe_ + ".old"), old_program);
  EXPECT_NE(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::none);
  // The script deletes the download and itself after starting the new program.
  EXPECT_TRUE(test::wait_until([&] { return temp_is_empty(); }, seconds(10)));
  const std::string log = updater_log();
  for (const char* line :
       {"] [updater] Checking for update (source=url, version=0.4.1)\r\n",
        "] [updater] Downloading update from: ", "] [updater] Authenticity check passed\r\n",
        "] [updater] Launching swap script \u2014 exiting for update\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

TEST_F(SelfUpdate, TamperedDownloadLeavesTheOldProgramAndRunsNothing) {
  const std::string old_program = test::read_file(exe_);
  std::string tampered = publish_signed_new_build();
  tampered[tampered.size() / 2] ^= 0x20;
  test::write_file(dir_.sub("published/varnock.exe"), tampered);
  const auto status = run_old_program();
  ASSERT_TRUE(status && status->exited);
  EXPECT_EQ(status->code, 4);
  EXPECT_TRUE(temp_is_empty());  // no download left, no script written
  EXPECT_EQ(test::read_file(exe_), old_program);
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(marker(), "started 0.4.1\n");
  EXPECT_NE(updater_log().find("Authenticity check failed: the signature does not match the "
                               "publisher key \u2014 aborting"),
            std::string::npos)
      << updater_log();
}

// The executable stays in use (here: it is running, so it cannot be written): six copy attempts
// over about 13 s, then the failure path deletes the download and the script, keeps the backup,
// and starts nothing.
TEST(PosixSwapScript, BusyExecutableEndsInTheFailurePath) {
  test::TempDir dir;
  const std::string exe = dir.sub("app/varnock");
  fs::create_directories(dir.sub("app"));
  fs::copy_file("/bin/sleep", exe);
  const std::string old_program = test::read_file(exe);
  test::ProcessOptions busy_options;
  busy_options.args = {"120"};
  test::Process busy(exe, busy_options);
  const std::string download = dir.sub("vk_update_test.exe");
  const std::string script = dir.sub("vk_swap_test.sh");
  test::write_file(download, "new program");
  test::write_file(script, posix_swap_script(exe, download));

  test::ProcessOptions run;
  run.args = {script};
  const auto started = std::chrono::steady_clock::now();
  test::Process swap("/bin/sh", run);
  const auto status = swap.wait(seconds(60));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(status && status->exited);
  EXPECT_EQ(status->code, 1);
  EXPECT_GE(took, 12.5);
  EXPECT_FALSE(fs::exists(download));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_EQ(test::read_file(exe), old_program);
  EXPECT_EQ(test::read_file(exe + ".old"), old_program);
  EXPECT_TRUE(busy.running());
}

}  // namespace
}  // namespace varnock
