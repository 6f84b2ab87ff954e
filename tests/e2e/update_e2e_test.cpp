// The self-update end to end: a signed newer release published by the reference server is found,
// its manifest and every program downloaded and verified, all of them swapped in by the real
// /bin/sh script and the new tray started; a tampered one, a signed older one, another signed
// program and a download that never ends are not, and no failure leaves a file in the temporary
// folder.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/paths.h"
#include "loopback_server.h"
#include "platform/digest.h"
#include "platform/update_signature.h"
#include "process.h"
#include "temp_dir.h"
#include "test_keys.h"
#include "text_search.h"
#include "update/release_manifest.h"
#include "update/update_apply.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The installation's programs besides the tray, with their release file names.
const std::vector<std::pair<std::string, std::string>> kOtherPrograms = {
    {"varnock-agent", "varnock-agent-linux-x86_64"},
    {"varnock-forwarder", "varnock-forwarder-linux-x86_64"},
    {"varnock-settings", "varnock-settings-linux-x86_64"}};

class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() : server_({"--updates", dir_.sub("published")}) {
    fs::create_directories(dir_.sub("published"));
    fs::create_directories(dir_.sub("tmp"));
    fs::create_directories(dir_.sub("signing"));
    // A folder name that would break a script that did not quote its paths.
    fs::create_directories(app_dir_);
    fs::copy_file(test::built_program("update-probe-old"), exe_);
    fs::permissions(exe_, fs::perms::owner_all);
    for (const auto& [program, name] : kOtherPrograms) {
      fs::copy_file(test::built_program(program + "-probe-old"), join_path(app_dir_, program));
    }
    use_server(server_.base_url());
    test::write_test_signing_key(dir_.sub("release.pem"));
    test::ProcessOptions print_key;
    print_key.args = {"--key", dir_.sub("release.pem"), "--print-public-key"};
    test::Process key(test::built_program("varnock-sign"), print_key);
    EXPECT_TRUE(key.wait(seconds(30)).value_or(test::ExitStatus{}).success());
    publisher_ = key.stdout_text().substr(0, 64);
  }

  void use_server(const std::string& base) {
    test::write_file(dir_.sub("local/Varnock/config.json"),
                     "{\"update_source\": \"url\", \"update_url\": \"" + base + "\"}");
  }

  void run_sign(std::vector<std::string> args) {
    test::ProcessOptions signing;
    signing.args = std::move(args);
    test::Process sign(test::built_program("varnock-sign"), signing);
    EXPECT_TRUE(sign.wait(seconds(60)).value_or(test::ExitStatus{}).success())
        << sign.stderr_text();
  }
  // `program` signed with the release key.
  std::string signed_copy(const std::string& program) {
    const std::string out = dir_.sub("signing/" + fs::path(program).filename().string());
    run_sign({"--key", dir_.sub("release.pem"), "--output", out, program});
    return test::read_file(out);
  }

  // Publishes a release `version` (version file and signed manifest) whose tray is `tray` and
  // whose other programs are the new probes; `edit` may change the tray's bytes after they were
  // listed. Returns the published tray.
  std::string publish_release(const std::string& tray, const std::string& version,
                              const std::function<void(std::string&)>& edit = {}) {
    std::vector<test::ReleaseFile> files = {{"varnock", "varnock-linux-x86_64", signed_copy(tray)}};
    if (edit) edit(files[0].bytes);
    for (const auto& [program, name] : kOtherPrograms) {
      files.push_back({program, name, signed_copy(test::built_program(program + "-probe-new"))});
    }
    for (const auto& f : files) test::write_file(dir_.sub("published/" + f.name), f.bytes);
    test::write_file(
        dir_.sub("signing/manifest.json"),
        test::release_manifest_json(version, "linux-x86_64", test::utc_days_from_now(30), files));
    run_sign({"--key", dir_.sub("release.pem"), "--manifest", "--output",
              dir_.sub("published/varnock-release-linux-x86_64.manifest"),
              dir_.sub("signing/manifest.json")});
    test::write_file(dir_.sub("published/version.txt"), version + "\n");
    return files[0].bytes;
  }
  // The new build, as version 0.5.0.
  std::string publish_signed_new_build() {
    return publish_release(test::built_program("update-probe-new"), "0.5.0");
  }

  // Runs the installed program, which takes `requests` update requests from the backend. Each
  // run starts without the back-off an earlier one left, as after "Check for Updates".
  std::optional<test::ExitStatus> run_old_program(int requests = 1, std::string deadline = "") {
    fs::remove(dir_.sub("local/Varnock/update_state.json"));
    test::ProcessOptions options;
    options.args = {publisher_};
    options.env = {{"LOCALAPPDATA", dir_.sub("local")},
                   {"APPDATA", std::nullopt},
                   {"TMPDIR", dir_.sub("tmp")},
                   {"VARNOCK_PROBE_MARKER", marker_},
                   {"VARNOCK_PROBE_REQUESTS", std::to_string(requests)}};
    if (!deadline.empty()) options.env["VARNOCK_PROBE_DEADLINE"] = deadline;
    test::Process old(exe_, options);
    return old.wait(seconds(120));
  }
  size_t count(const std::string& text) const { return test::count_of(updater_log(), text); }
  // The installation stayed as it was and started nothing.
  void expect_unchanged(const std::string& old_program) {
    EXPECT_TRUE(temp_is_empty());  // no download left, no script written
    EXPECT_EQ(test::read_file(exe_), old_program);
    EXPECT_FALSE(fs::exists(exe_ + ".old"));
    for (const auto& [program, name] : kOtherPrograms) {
      EXPECT_EQ(test::read_file(join_path(app_dir_, program)),
                test::read_file(test::built_program(program + "-probe-old")));
    }
    EXPECT_EQ(marker(), "started 0.4.1\n");
  }

  std::string marker() const { return test::read_file(marker_); }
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

TEST_F(SelfUpdate, EveryProgramIsRenewedAndTheNewTrayStarted) {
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
  // Every other program of the installation runs the new version now, its old one kept.
  for (const auto& [program, name] : kOtherPrograms) {
    const std::string installed = join_path(app_dir_, program);
    EXPECT_EQ(test::read_file(installed), test::read_file(dir_.sub("published/" + name)));
    EXPECT_EQ(test::read_file(installed + ".old"),
              test::read_file(test::built_program(program + "-probe-old")));
    test::Process run(installed, {});
    EXPECT_TRUE(run.wait(seconds(30)).value_or(test::ExitStatus{}).success()) << program;
    EXPECT_EQ(run.stdout_text(), program + " 0.5.0\n");
  }
  // The script deletes the downloads and itself after starting the new program.
  EXPECT_TRUE(test::wait_until([&] { return temp_is_empty(); }, seconds(10)));
  const std::string log = updater_log();
  for (const char* line :
       {"] [updater] Checking for update (source=url, version=0.4.1, trigger=backend)\r\n",
        "] [updater] Fetching the release manifest from: ",
        "] [updater] Manifest check passed (varnock 0.5.0, expires ",
        "] [updater] Downloading varnock from: ", "] [updater] Downloading varnock-settings from: ",
        "] [updater] Authenticity check passed\r\n",
        "] [updater] Identity check passed (varnock 0.5.0)\r\n",
        "] [updater] Identity check passed (varnock-agent 0.5.0)\r\n",
        "] [updater] Launching swap script \u2014 exiting for update\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// A program of the installation in use during a signed update, with the backend asking at every
// heartbeat (here every 2 s): the swap fails and keeps the old installation whole, the old tray
// that the script starts again says why once and keeps the back-off, so nothing is fetched
// until it has passed; while the program is known to run nothing is downloaded. Once it has
// ended, the next attempt after the back-off renews all four programs: the release is downloaded
// twice in all.
TEST_F(SelfUpdate, AProgramInUseCostsOneDownloadPerBackOffNotALoop) {
  const std::string old_program = test::read_file(exe_);
  publish_signed_new_build();
  const std::string agent = join_path(app_dir_, "varnock-agent");
  fs::copy_file("/bin/sleep", agent, fs::copy_options::overwrite_existing);
  const std::string old_agent = test::read_file(agent);
  const auto started = std::chrono::steady_clock::now();
  const auto seconds_since_start = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  test::ProcessOptions options;
  options.env = {{"LOCALAPPDATA", dir_.sub("local")},
                 {"APPDATA", std::nullopt},
                 {"TMPDIR", dir_.sub("tmp")},
                 {"VARNOCK_PROBE_MARKER", marker_},
                 {"VARNOCK_PROBE_PUBLISHER", publisher_},
                 {"VARNOCK_PROBE_EVERY", "2"},
                 {"VARNOCK_PROBE_BACKOFF", "30"},
                 {"VARNOCK_PROBE_UNTIL",
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() +
                                 150)}};
  test::Process old(exe_, options);
  // The agent starts (as a service would) once the tray has handed over to the swap script.
  ASSERT_TRUE(test::wait_until([&] { return count("] [updater] Launching swap script") == 1; },
                               seconds(60)))
      << updater_log();
  test::ProcessOptions busy_options;
  busy_options.args = {"300"};
  auto busy = std::make_unique<test::Process>(agent, busy_options);
  const auto status = old.wait(seconds(30));
  ASSERT_TRUE(status && status->success()) << updater_log();

  // The script gives up after about 13 s and starts the old tray, which says why once.
  ASSERT_TRUE(
      test::wait_until([&] { return count("] [updater] Swap failed: ") == 1; }, seconds(60)))
      << updater_log();
  EXPECT_EQ(count("] [updater] Swap failed: varnock-agent is in use; the old installation is "
                  "whole; next attempt after "),
            1u)
      << updater_log();
  EXPECT_EQ(marker(), "started 0.4.1\nstarted 0.4.1\n");
  EXPECT_EQ(test::read_file(exe_), old_program);
  EXPECT_EQ(test::read_file(agent), old_agent);
  for (const char* program : {"varnock-forwarder", "varnock-settings"}) {
    EXPECT_EQ(test::read_file(join_path(app_dir_, program)),
              test::read_file(test::built_program(std::string(program) + "-probe-old")));
  }

  // After the first back-off the agent still runs: the attempt names it and downloads nothing.
  ASSERT_TRUE(test::wait_until(
      [&] { return count("] [updater] Update 0.5.0 deferred: varnock-agent is in use") == 1; },
      seconds(60)))
      << updater_log();
  EXPECT_EQ(count("] [updater] Downloading varnock from: "), 1u) << updater_log();
  busy->kill();
  busy->wait(seconds(10));
  busy.reset();

  // The next attempt, after the doubled back-off, renews all four.
  ASSERT_TRUE(test::wait_until([&] { return marker().find("started 0.5.0") != std::string::npos; },
                               seconds(120)))
      << marker() << updater_log();
  EXPECT_LT(seconds_since_start(), 150);
  EXPECT_EQ(count("] [updater] Downloading varnock from: "), 2u) << updater_log();
  EXPECT_EQ(count("] [updater] Fetching the release manifest from: "), 2u) << updater_log();
  // Three checks by the old version in all: none during a back-off.
  EXPECT_EQ(count("] [updater] Checking for update (source=url, version=0.4.1"), 3u)
      << updater_log();
  for (const auto& [program, name] : kOtherPrograms) {
    EXPECT_EQ(test::read_file(join_path(app_dir_, program)),
              test::read_file(dir_.sub("published/" + name)))
        << program;
  }
  EXPECT_TRUE(test::wait_until(
      [&] { return count("] [updater] Swap done: updated from 0.4.1 to 0.5.0") == 1; },
      seconds(30)))
      << updater_log();
}

TEST_F(SelfUpdate, TamperedDownloadLeavesTheOldProgramAndRunsNothing) {
  const std::string old_program = test::read_file(exe_);
  // Listed in the manifest as it is (a release built from altered bytes): the signature, the
  // second line, still refuses it.
  publish_release(test::built_program("update-probe-new"), "0.5.0",
                  [](std::string& bytes) { bytes[bytes.size() / 2] ^= 0x20; });
  const auto status = run_old_program();
  ASSERT_TRUE(status && status->exited);
  EXPECT_EQ(status->code, 4);
  EXPECT_TRUE(temp_is_empty());  // no download left, no script written
  EXPECT_EQ(test::read_file(exe_), old_program);
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(marker(), "started 0.4.1\n");
  EXPECT_NE(updater_log().find("Authenticity check failed: the download was altered after it was "
                               "signed \u2014 aborting"),
            std::string::npos)
      << updater_log();
}

// A correctly signed older release (here the running one) behind a version file that claims a
// newer one: refused on the version the signature vouches for, and not fetched again at the
// next request from the backend (the back-off holds it off).
TEST_F(SelfUpdate, SignedOlderReleaseIsRefusedOnceAndNotFetchedAgain) {
  const std::string old_program = test::read_file(exe_);
  publish_release(test::built_program("update-probe-old"), "9.9.9");
  const auto status = run_old_program(2);
  ASSERT_TRUE(status && status->exited);
  EXPECT_EQ(status->code, 3) << updater_log();
  EXPECT_EQ(count("] [updater] Downloading varnock from: "), 1u) << updater_log();
  EXPECT_EQ(count("] [updater] Identity check failed: the download is version 0.4.1, not the "
                  "release's 9.9.9 newer than 0.4.1 \u2014 aborting\r\n"),
            1u)
      << updater_log();
  // The second request fetches nothing, not even the version file.
  EXPECT_EQ(count("] [updater] Checking for update "), 1u) << updater_log();
  EXPECT_EQ(count("] [updater] No update check before "), 1u) << updater_log();
  std::this_thread::sleep_for(seconds(1));
  expect_unchanged(old_program);
}

// Another of the publisher's programs, correctly signed, served as the tray: refused.
TEST_F(SelfUpdate, AnotherSignedProgramIsNotInstalledAsTheTray) {
  const std::string old_program = test::read_file(exe_);
  publish_release(test::built_program("varnock-agent"), "0.5.0");
  const auto status = run_old_program();
  ASSERT_TRUE(status && status->exited);
  EXPECT_EQ(status->code, 4) << updater_log();
  EXPECT_EQ(count("] [updater] Identity check failed: the download is varnock-agent, not varnock "
                  "\u2014 aborting\r\n"),
            1u)
      << updater_log();
  std::this_thread::sleep_for(seconds(1));
  expect_unchanged(old_program);
}

// Downloads that fail: a failure status, a trickle that would take hours (ended by the
// shortened deadline) and a server that never answers. Each leaves nothing behind.
TEST_F(SelfUpdate, FailedDownloadsEndInTimeAndLeaveNoFile) {
  const std::string old_program = test::read_file(exe_);
  publish_signed_new_build();
  const struct {
    std::vector<std::string> fault;
    std::string line;
  } cases[] = {
      {{"--fail-status", "500"}, "apply_update failed: HTTP 500 Internal Server Error for url: "},
      {{"--trickle"},
       "apply_update failed: Timeout was reached: the exchange did not end within 3 s"},
      {{"--never-answer"},
       "apply_update failed: Timeout was reached: the exchange did not end within 3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args = {"--updates", dir_.sub("published"), "--fault-on", "downloads"};
    args.insert(args.end(), c.fault.begin(), c.fault.end());
    test::DevServerProcess faulty(args);
    use_server(faulty.base_url());
    const size_t before = count("] [updater] " + c.line);
    const auto started = std::chrono::steady_clock::now();
    const auto status = run_old_program(1, "3");
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(status && status->exited);
    EXPECT_EQ(status->code, 4) << updater_log();
    EXPECT_LT(took, 30);
    EXPECT_EQ(count("] [updater] " + c.line), before + 1) << updater_log();
    EXPECT_TRUE(temp_is_empty());
  }
  EXPECT_EQ(test::read_file(exe_), old_program);
}

// The program ended (SIGTERM) while a download trickles in: its vk_update_* file goes with it.
TEST_F(SelfUpdate, TerminatedDuringADownloadLeavesNoFile) {
  publish_signed_new_build();
  test::DevServerProcess trickling(
      {"--updates", dir_.sub("published"), "--fault-on", "downloads", "--trickle"});
  use_server(trickling.base_url());
  test::ProcessOptions options;
  options.args = {publisher_};
  options.env = {{"LOCALAPPDATA", dir_.sub("local")},
                 {"APPDATA", std::nullopt},
                 {"TMPDIR", dir_.sub("tmp")},
                 {"VARNOCK_PROBE_MARKER", marker_}};
  test::Process old(exe_, options);
  const auto downloading = [&] {
    for (const auto& entry : fs::directory_iterator(dir_.sub("tmp"))) {
      if (entry.path().filename().string().rfind("vk_update_", 0) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::wait_until(downloading, seconds(60))) << updater_log();
  // Some bytes on their way (one a second).
  std::this_thread::sleep_for(seconds(2));
  ASSERT_TRUE(old.send_signal(SIGTERM));
  const auto status = old.wait(seconds(30));
  ASSERT_TRUE(status && status->exited) << updater_log();
  EXPECT_TRUE(temp_is_empty());
}

// The release command's refusals, before it builds anything.
TEST(ReleaseScript, RefusesWhatItCannotReleaseWithAClearError) {
  test::TempDir dir;
  const std::string release = std::string(VARNOCK_SOURCE_DIR) + "/scripts/release";
  test::write_file(dir.sub("full/version.txt"), "0.4.1\n");
  test::write_file(dir.sub("junk.pem"), "not a key\n");
  const std::string out = dir.sub("out");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "release: --version must be three numbers such as 1.2.3"},
      {{"--version", "1.2", "--out", out}, "release: --version must be three numbers"},
      {{"--version", "1.2.3"}, "release: --out is missing"},
      {{"--version", "1.2.3", "--out", out, "--asset-base", "downloads.example/varnock"},
       "release: --asset-base must be an http:// or https:// address"},
      {{"--version", "1.2.3", "--out", out}, "release: name at least one platform"},
      {{"--version", "1.2.3", "--out", out, "--windows-key", dir.sub("junk.pem")},
       "release: --windows-key and --windows-cert go together"},
      {{"--version", "1.2.3", "--out", out, "--linux-key", dir.sub("none.pem")},
       "release: cannot read "},
      {{"--version", "1.2.3", "--out", dir.sub("full"), "--linux-key", dir.sub("junk.pem")},
       "is not empty: a release goes into a folder of its own"},
      {{"--version", "1.2.3", "--out", out, "--linux-key", dir.sub("junk.pem")},
       "is not an Ed25519 private key in PEM form"},
  };
  for (const auto& c : cases) {
    test::ProcessOptions options;
    options.args = c.args;
    test::Process p(release, options);
    const auto status = p.wait(seconds(60));
    ASSERT_TRUE(status && status->exited) << c.error;
    EXPECT_EQ(status->code, 2) << c.error;
    EXPECT_NE(p.stderr_text().find(c.error), std::string::npos) << p.stderr_text();
  }
}

// The manifests scripts/release writes (and that renew a published release): each lists its
// platform's four programs with their sizes and digests, the version and the expiry asked for;
// the Linux one opens with the publisher key as the updater opens it, the Windows one is a PKCS#7
// message holding the same kind of list.
TEST(SignManifests, ListEveryProgramOfEachPlatformSigned) {
  test::TempDir dir;
  const std::string release = dir.sub("release");
  fs::create_directories(release);
  test::write_file(join_path(release, "version.txt"), "1.2.3\n");
  std::vector<std::string> linux_names, windows_names;
  for (const char* program :
       {"varnock", "varnock-agent", "varnock-forwarder", "varnock-settings"}) {
    linux_names.push_back(std::string(program) + "-linux-x86_64");
    windows_names.push_back(std::string(program) + ".exe");
  }
  for (size_t i = 0; i < 4; ++i) {
    test::write_file(join_path(release, linux_names[i]), std::string(1000 + i, 'L'));
    test::write_file(join_path(release, windows_names[i]), std::string(2000 + i, 'W'));
  }
  test::write_test_signing_key(dir.sub("update.pem"));
  test::ProcessOptions cert;
  cert.args = {"req",
               "-x509",
               "-newkey",
               "rsa:2048",
               "-nodes",
               "-keyout",
               dir.sub("code.key"),
               "-out",
               dir.sub("code.crt"),
               "-days",
               "2",
               "-subj",
               "/CN=Varnock test publisher"};
  ASSERT_TRUE(test::Process("/usr/bin/openssl", cert)
                  .wait(seconds(60))
                  .value_or(test::ExitStatus{})
                  .success());

  test::ProcessOptions options;
  options.args = {"--dir",          release,
                  "--version",      "1.2.3",
                  "--expires-in",   "7",
                  "--linux-key",    dir.sub("update.pem"),
                  "--windows-key",  dir.sub("code.key"),
                  "--windows-cert", dir.sub("code.crt")};
  options.env = {{"VARNOCK_SIGN", test::built_program("varnock-sign")}};
  test::Process sign(std::string(VARNOCK_SOURCE_DIR) + "/scripts/sign-manifests", options);
  const auto status = sign.wait(seconds(60));
  ASSERT_TRUE(status && status->success()) << sign.stderr_text();

  const auto expect_lists = [&](const ReleaseManifest& m, const std::string& platform,
                                const std::vector<std::string>& names) {
    EXPECT_EQ(m.program, "varnock");
    EXPECT_EQ(m.version, "1.2.3");
    EXPECT_EQ(m.platform, platform);
    EXPECT_EQ(m.expires, test::utc_days_from_now(7));
    ASSERT_EQ(m.assets.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(m.assets[i].program, kInstalledPrograms[i]);
      EXPECT_EQ(m.assets[i].name, names[i]);
      const std::string bytes = test::read_file(join_path(release, names[i]));
      EXPECT_EQ(m.assets[i].size, bytes.size());
      EXPECT_EQ(m.assets[i].sha256, sha256_hex(bytes));
    }
  };
  test::ProcessOptions print_key;
  print_key.args = {"--key", dir.sub("update.pem"), "--print-public-key"};
  test::Process key(test::built_program("varnock-sign"), print_key);
  ASSERT_TRUE(key.wait(seconds(30)).value_or(test::ExitStatus{}).success());
  const auto opened = platform::open_signed_manifest(
      test::read_file(join_path(release, "varnock-release-linux-x86_64.manifest")),
      key.stdout_text().substr(0, 64));
  ASSERT_TRUE(opened.ok) << opened.failure;
  expect_lists(read_release_manifest(opened.content), "linux-x86_64", linux_names);

  test::ProcessOptions verify;
  verify.args = {"smime",
                 "-verify",
                 "-noverify",
                 "-inform",
                 "DER",
                 "-in",
                 join_path(release, "varnock-release-windows-x64.manifest")};
  test::Process content("/usr/bin/openssl", verify);
  ASSERT_TRUE(content.wait(seconds(30)).value_or(test::ExitStatus{}).success())
      << content.stderr_text();
  expect_lists(read_release_manifest(content.stdout_text()), "windows-x64", windows_names);

  // A renewal under another version than the folder's would list the programs wrongly.
  options.args = {"--dir", release, "--version", "1.2.4", "--linux-key", dir.sub("update.pem")};
  test::Process wrong(std::string(VARNOCK_SOURCE_DIR) + "/scripts/sign-manifests", options);
  const auto refused = wrong.wait(seconds(60));
  ASSERT_TRUE(refused && refused->exited);
  EXPECT_EQ(refused->code, 2);
  EXPECT_NE(wrong.stderr_text().find("--version 1.2.4 is not the release's version 1.2.3"),
            std::string::npos)
      << wrong.stderr_text();
}

// A program stays in use (here: it is running, so it cannot be written): six rounds of copies
// over about 13 s, each undone, then the failure path deletes the downloads and the script, keeps
// the backups, leaves every program as it was, names the busy program in its result and starts
// the old tray again.
TEST(PosixSwapScript, BusyProgramEndsInTheFailurePathWithTheOldInstallationWhole) {
  test::TempDir dir;
  fs::create_directories(dir.sub("app"));
  const std::string tray = dir.sub("app/varnock");
  const std::string agent = dir.sub("app/varnock-agent");
  const std::string old_tray = "#!/bin/sh\necho old >> '" + dir.sub("started.txt") + "'\n";
  test::write_file(tray, old_tray);
  fs::permissions(tray, fs::perms::owner_all);
  fs::copy_file("/bin/sleep", agent);
  const std::string old_agent = test::read_file(agent);
  test::ProcessOptions busy_options;
  busy_options.args = {"120"};
  test::Process busy(agent, busy_options);
  const std::string new_tray = dir.sub("vk_update_1");
  const std::string new_agent = dir.sub("vk_update_2");
  const std::string script = dir.sub("vk_swap_test.sh");
  test::write_file(new_tray, "#!/bin/sh\necho new >> '" + dir.sub("started.txt") + "'\n");
  test::write_file(new_agent, "new agent");
  const std::string result = dir.sub("app it's/update_swap_result.txt");
  fs::create_directories(dir.sub("app it's"));
  test::write_file(script, posix_swap_script({{tray, new_tray}, {agent, new_agent}}, result));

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
  EXPECT_FALSE(fs::exists(new_tray));
  EXPECT_FALSE(fs::exists(new_agent));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_EQ(test::read_file(tray), old_tray);
  EXPECT_EQ(test::read_file(tray + ".old"), old_tray);
  EXPECT_EQ(test::read_file(agent), old_agent);
  EXPECT_EQ(test::read_file(agent + ".old"), old_agent);
  EXPECT_TRUE(busy.running());
  // The next tray learns which program stayed in use.
  EXPECT_EQ(test::read_file(result), "busy varnock-agent\n");
  EXPECT_TRUE(test::wait_until(
      [&] {
        return fs::exists(dir.sub("started.txt")) &&
               test::read_file(dir.sub("started.txt")) == "old\n";
      },
      seconds(10)));
}

}  // namespace
}  // namespace varnock
