// The self-update of the Windows build, run under Wine: a release whose programs are signed by
// scripts/sign-windows with a throwaway certificate, and whose manifest is signed with the same
// certificate, is found on the reference server, verified (manifest and Authenticode, signer
// pinned) and swapped in, every program of the installation, by the real batch script under
// Wine's cmd; manifests that are not the publisher's or expired, downloads that are unsigned,
// signed by another certificate or altered after signing, a signed older release, another signed
// program and downloads that fail or never end are refused with nothing run and nothing left in
// the temporary folder. Needs the
// Windows build (VARNOCK_WINDOWS_BIN_DIR) and a Wine prefix (WINEPREFIX), as scripts/test sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "core/paths.h"
#include "loopback_server.h"
#include "platform/digest.h"
#include "process.h"
#include "temp_dir.h"
#include "test_keys.h"
#include "text_search.h"
#include "update/update_apply.h"
#include "wine.h"

namespace varnock {

using test::wine_path;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSignWindows = std::string(VARNOCK_SOURCE_DIR) + "/scripts/sign-windows";

struct Outcome {
  test::ExitStatus status;
  std::string out;
  std::string err;
};

Outcome run_program(const std::string& program, std::vector<std::string> args,
                    test::EnvChanges env = {}, std::chrono::seconds timeout = 60s) {
  test::ProcessOptions options;
  options.args = std::move(args);
  options.env = std::move(env);
  test::Process p(program, options);
  const auto status = p.wait(timeout);
  if (!status) p.kill();
  return {status.value_or(test::ExitStatus{}), p.stdout_text(), p.stderr_text()};
}

// A throwaway publisher: a self-issued RSA certificate and its key, valid for two days.
void make_certificate(const std::string& stem) {
  const Outcome r =
      run_program("/usr/bin/openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", stem + ".key",
                   "-out", stem + ".crt", "-days", "2", "-subj", "/CN=Varnock test publisher"});
  ASSERT_TRUE(r.status.success()) << r.err;
}

std::string bytes_of_hex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Where a signed 64-bit program's checksum, certificate-table entry and table are.
struct SignedLayout {
  size_t checksum_at, entry_at, table_at;
};
SignedLayout signed_layout(const std::string& b) {
  const size_t opt = u32_at(b, 0x3c) + 24;
  const size_t entry = opt + 112 + 4 * 8;
  return {opt + 64, entry, u32_at(b, entry)};
}

// The Authenticode image hash (SHA-256) that a signature over `b` states.
std::string image_hash(const std::string& b) {
  const SignedLayout l = signed_layout(b);
  Sha256 h;
  h.update(b.data(), l.checksum_at);
  h.update(b.data() + l.checksum_at + 4, l.entry_at - l.checksum_at - 4);
  h.update(b.data() + l.entry_at + 8, l.table_at - l.entry_at - 8);
  return bytes_of_hex(h.hex_digest());
}

const std::vector<std::string> kOtherPrograms = {"varnock-agent", "varnock-forwarder",
                                                 "varnock-settings"};

class WindowsSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto wine = test::wine_setup();
    if (!wine) GTEST_SKIP() << test::kNoWineSetup;
    old_probe_ = join_path(wine->bin_dir, "update-probe-old.exe");
    new_probe_ = join_path(wine->bin_dir, "update-probe-new.exe");
    for (const char* folder : {"published", "tmp", "local"})
      fs::create_directories(dir_.sub(folder));
    ASSERT_NO_FATAL_FAILURE(make_certificate(dir_.sub("publisher")));
    ASSERT_NO_FATAL_FAILURE(make_certificate(dir_.sub("stranger")));
    pin_ = print_pin("publisher");
    // A folder name that a script without quoting, or without doubling "%", would break.
    fs::create_directories(app_dir_);
    fs::copy_file(old_probe_, exe_);
    for (const std::string& program : kOtherPrograms) {
      fs::copy_file(join_path(wine->bin_dir, program + "-probe-old.exe"),
                    join_path(app_dir_, program + ".exe"));
    }
    test::write_file(dir_.sub("published/version.txt"), "0.5.0\n");
    test::write_file(dir_.sub("config.json"), "{\"update_source\": \"url\", \"update_url\": \"" +
                                                  server_.base_url() + "\"}");
  }

  std::string print_pin(const std::string& who) {
    const Outcome r = run_program(kSignWindows, {"--print-pin", dir_.sub(who + ".crt")});
    EXPECT_TRUE(r.status.success()) << r.err;
    EXPECT_EQ(r.out.size(), 65u) << r.out;
    return r.out.substr(0, 64);
  }

  // The new probe, signed by `who` (or unsigned when empty), as the file `name`.
  std::string new_build(const std::string& name, const std::string& who) {
    const std::string path = dir_.sub(name);
    fs::copy_file(new_probe_, path, fs::copy_options::overwrite_existing);
    if (!who.empty()) {
      const Outcome r = run_program(
          kSignWindows, {"--key", dir_.sub(who + ".key"), "--cert", dir_.sub(who + ".crt"), path});
      EXPECT_TRUE(r.status.success()) << r.err;
    }
    return test::read_file(path);
  }

  // One start of the new probe under Wine for a whole table: `mode` ("--verify" or
  // "--open-manifest") for each (publisher, file) pair; the verdict lines, one per pair.
  std::vector<std::string> probe_verdicts(
      const std::string& mode, const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> args = {new_probe_, mode};
    for (const auto& [publisher, file] : pairs) {
      args.push_back(publisher);
      args.push_back(wine_path(file));
    }
    const Outcome r = run_program("/usr/bin/wine", args);
    EXPECT_TRUE(r.status.success()) << r.err;
    std::istringstream lines(r.out);
    std::vector<std::string> verdicts;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      verdicts.push_back(line);
    }
    return verdicts;
  }

  // A manifest's JSON signed by `who` as scripts/release signs it ("" leaves it unsigned).
  std::string signed_manifest(const std::string& json, const std::string& who = "publisher") {
    test::write_file(dir_.sub("manifest.json"), json);
    if (who.empty()) return json;
    const Outcome r =
        run_program("/usr/bin/openssl",
                    {"smime", "-sign", "-binary", "-nodetach", "-outform", "DER", "-md", "sha256",
                     "-signer", dir_.sub(who + ".crt"), "-inkey", dir_.sub(who + ".key"), "-in",
                     dir_.sub("manifest.json"), "-out", dir_.sub("manifest.p7")});
    EXPECT_TRUE(r.status.success()) << r.err;
    return test::read_file(dir_.sub("manifest.p7"));
  }

  // Publishes release `version`: `tray` as varnock.exe, the new probes of the other programs
  // signed by the publisher, and a manifest listing them all that expires in `days`.
  void publish_release(const std::string& tray, const std::string& version = "0.5.0",
                       int days = 30) {
    std::vector<test::ReleaseFile> files = {{"varnock", "varnock.exe", tray}};
    for (const std::string& program : kOtherPrograms) {
      const std::string path = dir_.sub(program + "-new.exe");
      fs::copy_file(join_path(test::wine_setup()->bin_dir, program + "-probe-new.exe"), path,
                    fs::copy_options::overwrite_existing);
      const Outcome r = run_program(kSignWindows, {"--key", dir_.sub("publisher.key"), "--cert",
                                                   dir_.sub("publisher.crt"), path});
      EXPECT_TRUE(r.status.success()) << r.err;
      files.push_back({program, program + ".exe", test::read_file(path)});
    }
    for (const auto& f : files) test::write_file(dir_.sub("published/" + f.name), f.bytes);
    test::write_file(dir_.sub("published/varnock-release-windows-x64.manifest"),
                     signed_manifest(test::release_manifest_json(
                         version, "windows-x64", test::utc_days_from_now(days), files)));
    test::write_file(dir_.sub("published/version.txt"), version + "\n");
  }

  // Runs the installed (old) probe: it takes `extra` update requests from the backend (one
  // by default), checks the server and installs what it finds.
  // Each run starts without the back-off an earlier one left, as after "Check for Updates".
  test::ExitStatus run_installed_probe(test::EnvChanges extra = {}) {
    fs::remove(dir_.sub("update_state.json"));
    test::EnvChanges env = {{"VARNOCK_PROBE_MARKER", wine_path(marker_)},
                            {"VARNOCK_PROBE_LOCALAPPDATA", wine_path(dir_.sub("local"))}};
    for (const auto& [name, value] : extra) env[name] = value;
    const Outcome r = run_program(
        "/usr/bin/wine",
        {wine_path(exe_), pin_, wine_path(dir_.sub("config.json")), wine_path(dir_.sub("tmp"))},
        env, 120s);
    return r.status;
  }
  size_t count(const std::string& text) const { return test::count_of(updater_log(), text); }
  void use_config(const std::string& json) { test::write_file(dir_.sub("config.json"), json); }

  std::string marker() const { return test::read_file(marker_); }
  std::string updater_log() const {
    return test::read_file(dir_.sub("local/Varnock/agent_logs/varnock.log"));
  }

  test::TempDir dir_;
  test::DevServerProcess server_{{"--updates", dir_.sub("published")}};
  std::string old_probe_, new_probe_, pin_;
  std::string app_dir_ = dir_.sub("Varnock 100% it's (x86)");
  std::string exe_ = join_path(app_dir_, "varnock.exe");
  std::string marker_ = dir_.sub("started.txt");
};

TEST_F(WindowsSelfUpdate, EveryProgramIsSwappedInByTheRealScript) {
  const std::string old_program = test::read_file(exe_);
  const std::string new_program = new_build("new.exe", "publisher");
  publish_release(new_program);
  const test::ExitStatus status = run_installed_probe();
  ASSERT_TRUE(status.success()) << status.code << "\n" << updater_log();
  // The script waits about 3 s, copies, starts the new program and deletes the downloads and
  // itself.
  EXPECT_TRUE(
      test::wait_until([&] { return marker().find("started 0.5.0") != std::string::npos; }, 30s))
      << marker() << updater_log();
  EXPECT_EQ(marker(), "started 0.4.1\nstarted 0.5.0\n");
  EXPECT_EQ(test::read_file(exe_), new_program);
  EXPECT_EQ(test::read_file(exe_ + ".old"), old_program);
  for (const std::string& program : kOtherPrograms) {
    EXPECT_EQ(test::read_file(join_path(app_dir_, program + ".exe")),
              test::read_file(dir_.sub("published/" + program + ".exe")))
        << program;
  }
  // The renewed agent runs as the new version.
  const Outcome agent =
      run_program("/usr/bin/wine", {wine_path(join_path(app_dir_, "varnock-agent.exe"))});
  EXPECT_EQ(agent.out, "varnock-agent 0.5.0\r\n");
  EXPECT_TRUE(test::wait_until([&] { return fs::is_empty(dir_.sub("tmp")); }, 10s));
  const std::string log = updater_log();
  for (const char* line : {"] [updater] Manifest check passed (varnock 0.5.0, expires ",
                           "] [updater] Validation passed (", " bytes, MZ ok)\r\n",
                           "] [updater] Authenticity check passed\r\n",
                           "] [updater] Identity check passed (varnock 0.5.0)\r\n",
                           "] [updater] Identity check passed (varnock-settings 0.5.0)\r\n",
                           "] [updater] Launching swap bat \u2014 exiting for update\r\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// The manifest decides before anything is downloaded: one that is unsigned, signed by another
// certificate, altered or expired is refused.
TEST_F(WindowsSelfUpdate, ManifestsThatAreNotThePublishersOrExpiredAreRefused) {
  const std::string tray = new_build("new.exe", "publisher");
  publish_release(tray);
  const std::string json = test::read_file(dir_.sub("manifest.json"));
  std::string altered = signed_manifest(json);
  const size_t version = altered.find("\"0.5.0\"");
  ASSERT_NE(version, std::string::npos);
  altered[version + 1] = '9';
  const struct {
    std::string name, manifest, expected;
  } cases[] = {
      {"good", signed_manifest(json), "ok"},
      {"unsigned", json, "the manifest is not signed"},
      {"stranger", signed_manifest(json, "stranger"),
       "the manifest is signed by another publisher (certificate " + print_pin("stranger") + ")"},
      {"altered", altered, "the manifest was altered after it was signed"},
      {"program", tray, "the manifest is not signed"},
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : cases) {
    test::write_file(dir_.sub(c.name + ".manifest"), c.manifest);
    pairs.emplace_back(pin_, dir_.sub(c.name + ".manifest"));
  }
  const std::vector<std::string> verdicts = probe_verdicts("--open-manifest", pairs);
  ASSERT_EQ(verdicts.size(), std::size(cases));
  for (size_t i = 0; i < verdicts.size(); ++i)
    EXPECT_EQ(verdicts[i], cases[i].expected) << cases[i].name;

  // Through the whole update: an expired manifest, and one signed by another certificate.
  publish_release(tray, "0.5.0", -1);
  test::ExitStatus status = run_installed_probe();
  EXPECT_TRUE(status.exited && status.code == 4) << status.code << "\n" << updater_log();
  EXPECT_EQ(count("] [updater] Manifest check failed: the manifest expired at " +
                  test::utc_days_from_now(-1) + " \u2014 aborting\r\n"),
            1u)
      << updater_log();
  test::write_file(dir_.sub("published/varnock-release-windows-x64.manifest"),
                   signed_manifest(json, "stranger"));
  status = run_installed_probe();
  EXPECT_TRUE(status.exited && status.code == 4) << status.code << "\n" << updater_log();
  EXPECT_EQ(count("] [updater] Manifest check failed: the manifest is signed by another "
                  "publisher"),
            1u)
      << updater_log();
  EXPECT_EQ(count("] [updater] Downloading "), 0u) << updater_log();
  EXPECT_TRUE(fs::is_empty(dir_.sub("tmp")));
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
}

TEST_F(WindowsSelfUpdate, BadDownloadsAreRefusedAndNothingRuns) {
  const std::string old_program = test::read_file(exe_);
  std::string altered = new_build("altered.exe", "publisher");
  altered[altered.size() / 2] ^= 0x20;
  const struct {
    std::string download;
    std::string reason;
  } cases[] = {
      {new_build("unsigned.exe", ""), "the download is not signed"},
      {new_build("stranger.exe", "stranger"),
       "the download is signed by another publisher (certificate " + print_pin("stranger") + ")"},
      {altered, "the download was altered after it was signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // Listed in the manifest as it is: the signature, the second line, refuses it.
    publish_release(c.download);
    const test::ExitStatus status = run_installed_probe();
    EXPECT_TRUE(status.exited && status.code == 4) << status.code << "\n" << updater_log();
    EXPECT_NE(updater_log().find("] [updater] Authenticity check failed: " + c.reason +
                                 " \u2014 aborting\r\n"),
              std::string::npos)
        << updater_log();
    EXPECT_TRUE(fs::is_empty(dir_.sub("tmp")));  // download removed, no script written
    EXPECT_EQ(test::read_file(exe_), old_program);
    EXPECT_FALSE(fs::exists(exe_ + ".old"));
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(marker(), "started 0.4.1\nstarted 0.4.1\nstarted 0.4.1\n");
}

// What the signature vouches for: the running version, correctly signed, behind a version file
// claiming 9.9.9 is refused and not fetched again at the next request; the agent program, signed
// with the same certificate, is not installed as the tray.
TEST_F(WindowsSelfUpdate, SignedOlderReleaseAndAnotherSignedProgramAreRefused) {
  const std::string old_program = test::read_file(exe_);
  const std::string old_build = dir_.sub("published/varnock.exe");
  fs::copy_file(old_probe_, old_build, fs::copy_options::overwrite_existing);
  ASSERT_TRUE(run_program(kSignWindows, {"--key", dir_.sub("publisher.key"), "--cert",
                                         dir_.sub("publisher.crt"), old_build})
                  .status.success());
  // A signed file is not signed a second time.
  const Outcome twice = run_program(kSignWindows, {"--key", dir_.sub("publisher.key"), "--cert",
                                                   dir_.sub("publisher.crt"), old_build});
  EXPECT_TRUE(twice.status.exited && twice.status.code == 2);
  EXPECT_NE(twice.err.find("sign-windows: already signed: "), std::string::npos) << twice.err;
  publish_release(test::read_file(old_build), "9.9.9");
  test::ExitStatus status = run_installed_probe({{"VARNOCK_PROBE_REQUESTS", "2"}});
  EXPECT_TRUE(status.exited && status.code == 3) << status.code << "\n" << updater_log();
  EXPECT_EQ(count("] [updater] Downloading varnock from: "), 1u) << updater_log();
  EXPECT_EQ(count("] [updater] Identity check failed: the download is version 0.4.1, not the "
                  "release's 9.9.9 newer than 0.4.1 \u2014 aborting\r\n"),
            1u)
      << updater_log();
  // The second request fetches nothing during the back-off.
  EXPECT_EQ(count("] [updater] Checking for update "), 1u) << updater_log();
  EXPECT_EQ(count("] [updater] No update check before "), 1u) << updater_log();

  const std::string agent = dir_.sub("published/varnock.exe");
  fs::copy_file(join_path(test::wine_setup()->bin_dir, "varnock-agent.exe"), agent,
                fs::copy_options::overwrite_existing);
  ASSERT_TRUE(run_program(kSignWindows, {"--key", dir_.sub("publisher.key"), "--cert",
                                         dir_.sub("publisher.crt"), agent})
                  .status.success());
  publish_release(test::read_file(agent));
  status = run_installed_probe();
  EXPECT_TRUE(status.exited && status.code == 4) << status.code << "\n" << updater_log();
  EXPECT_EQ(count("] [updater] Identity check failed: the download is varnock-agent, not varnock "
                  "\u2014 aborting\r\n"),
            1u)
      << updater_log();
  EXPECT_TRUE(fs::is_empty(dir_.sub("tmp")));
  EXPECT_EQ(test::read_file(exe_), old_program);
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(marker(), "started 0.4.1\nstarted 0.4.1\n");
}

// Downloads that fail (a failure status, a refused connection, a trickle ended by the shortened
// deadline) leave no vk_* file in the temporary folder.
TEST_F(WindowsSelfUpdate, FailedDownloadsLeaveNoFile) {
  publish_release(new_build("new.exe", "publisher"));
  test::DevServerProcess failing(
      {"--updates", dir_.sub("published"), "--fault-on", "downloads", "--fail-status", "500"});
  test::DevServerProcess trickling(
      {"--updates", dir_.sub("published"), "--fault-on", "downloads", "--trickle"});
  // A Gitea release whose manifest sits where nothing listens.
  test::TempDir gitea_dir;
  test::write_file(
      gitea_dir.sub("releases.json"),
      R"([{"tag_name": "0.5.0", "assets": [{"name": "varnock-release-windows-x64.manifest",
                       "browser_download_url": "http://127.0.0.1:)" +
          std::to_string(test::unused_loopback_port()) + R"(/m.manifest"}]}])");
  test::DevServerProcess gitea({"--updates", gitea_dir.path().string()});
  const auto url_config = [](const std::string& base) {
    return "{\"update_source\": \"url\", \"update_url\": \"" + base + "\"}";
  };
  const struct {
    std::string config;
    test::EnvChanges env;
    std::string line;
  } cases[] = {
      {url_config(failing.base_url()), {}, "apply_update failed: HTTP 500 Internal Server Error"},
      {"{\"update_source\": \"gitea\"}",
       {{"VARNOCK_PROBE_GITEA_BASE", gitea.base_url()}},
       "apply_update failed: "},
      {url_config(trickling.base_url()),
       {{"VARNOCK_PROBE_DEADLINE", "4"}},
       "apply_update failed: Timeout was reached: the exchange did not end within 4 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    use_config(c.config);
    const size_t before = count("] [updater] apply_update failed: ");
    const size_t before_line = count("] [updater] " + c.line);
    const auto started = std::chrono::steady_clock::now();
    const test::ExitStatus status = run_installed_probe(c.env);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_TRUE(status.exited && status.code == 4) << status.code << "\n" << updater_log();
    EXPECT_EQ(count("] [updater] " + c.line), before_line + 1) << updater_log();
    EXPECT_EQ(count("] [updater] apply_update failed: "), before + 1) << updater_log();
    EXPECT_TRUE(fs::is_empty(dir_.sub("tmp")));
  }
}

// The signature check alone, for forgeries that the system's trust service under Wine lets
// through (it checks no chain, and not that the signed content matches its signature): one Wine
// start for the whole table.
TEST_F(WindowsSelfUpdate, SignatureCheckRefusesForgeriesTheTrustServiceMisses) {
  const std::string good = new_build("good.exe", "publisher");
  const SignedLayout layout = signed_layout(good);

  // Code changed, and the image hash inside the signed content changed to match it: the signer's
  // message digest no longer covers the content.
  std::string rehashed = good;
  rehashed[rehashed.size() / 3] ^= 0x20;
  const size_t stated = rehashed.find(image_hash(good), layout.table_at);
  ASSERT_NE(stated, std::string::npos);
  rehashed.replace(stated, 32, image_hash(rehashed));

  // A bit of the signature value itself flipped (it ends the signed data without a time stamp).
  std::string bad_signature = good;
  const size_t pkcs7 = layout.table_at + 8;
  ASSERT_EQ(static_cast<unsigned char>(good[pkcs7 + 1]), 0x82);
  const size_t pkcs7_size = 4 + (static_cast<unsigned char>(good[pkcs7 + 2]) << 8) +
                            static_cast<unsigned char>(good[pkcs7 + 3]);
  bad_signature[pkcs7 + pkcs7_size - 5] ^= 0x01;

  // The certificate table enlarged by filler behind the signature (the table's size and the
  // entry's length grown to match): the image hash stays, the file differs from the signed one.
  const auto enlarged = [&](const std::string& filler, bool grow_entry) {
    std::string b = good + filler;
    const auto put_u32 = [&b](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    };
    put_u32(layout.entry_at + 4,
            u32_at(good, layout.entry_at + 4) + static_cast<uint32_t>(filler.size()));
    if (grow_entry) {
      put_u32(layout.table_at,
              u32_at(good, layout.table_at) + static_cast<uint32_t>(filler.size()));
    }
    return b;
  };
  // Padding the signing tool wrote, and what one more 8-byte block of zeros makes of it.
  const size_t padding = good.size() - (pkcs7 + pkcs7_size);
  ASSERT_LT(padding, 8u);

  std::string upper_pin = pin_;
  for (char& c : upper_pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const struct {
    std::string name, file, publisher, expected;
  } cases[] = {
      {"good", good, pin_, "ok varnock 0.5.0"},
      {"upper", good, upper_pin, "ok varnock 0.5.0"},
      {"appended", good + "more", pin_, "the download has 4 bytes appended after its signature"},
      {"rehashed", rehashed, pin_, "the download's signed content does not match its signature"},
      {"filler", enlarged(std::string(512, 'A'), true), pin_,
       "the download's signature table holds " + std::to_string(512 + padding) +
           " bytes besides the signature"},
      {"zeros", enlarged(std::string(512, '\0'), true), pin_,
       "the download's signature table holds " + std::to_string(512 + padding) +
           " bytes besides the signature"},
      {"outside", enlarged(std::string(8, 'A'), false), pin_,
       "the download's signature table holds " + std::to_string(8 + padding) +
           " bytes besides the signature"},
      {"badsig", bad_signature, pin_,
       "the signature does not verify against the signer's certificate"},
      {"shortpin", good, pin_.substr(1), "the publisher pin of this build is malformed"},
      {"nothex", good, "g" + pin_.substr(1), "the publisher pin of this build is malformed"},
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& c : cases) {
    test::write_file(dir_.sub(c.name + ".exe"), c.file);
    pairs.emplace_back(c.publisher, dir_.sub(c.name + ".exe"));
  }
  const std::vector<std::string> verdicts = probe_verdicts("--verify", pairs);
  ASSERT_EQ(verdicts.size(), std::size(cases));
  for (size_t i = 0; i < verdicts.size(); ++i)
    EXPECT_EQ(verdicts[i], cases[i].expected) << cases[i].name;
}

// The swap script's failure path under Wine's cmd: the tray is copied, the agent's copy fails
// every time (here its download is gone; Wine offers no way to hold an executable locked from
// outside), so each round is undone; after 6 rounds over about 13 s the downloads and the script
// are deleted, the backups stay, every program is the old one and the old tray is started again.
TEST_F(WindowsSelfUpdate, SwapScriptGivesUpAfterSixFailedRoundsWithTheOldInstallationWhole) {
  const std::string old_program = test::read_file(exe_);
  const std::string agent = join_path(app_dir_, "varnock-agent.exe");
  const std::string old_agent = test::read_file(agent);
  fs::copy_file(new_probe_, dir_.sub("tmp/vk_update_1.exe"));
  const std::string script = dir_.sub("tmp/vk_swap_test.bat");
  test::write_file(
      script, windows_swap_script({{wine_path(exe_), wine_path(dir_.sub("tmp/vk_update_1.exe"))},
                                   {wine_path(agent), wine_path(dir_.sub("tmp/gone.exe"))}},
                                  wine_path(join_path(app_dir_, "update_swap_result.txt"))));
  const auto started = std::chrono::steady_clock::now();
  const Outcome r = run_program("/usr/bin/wine", {"cmd", "/C", wine_path(script)},
                                {{"VARNOCK_PROBE_MARKER", wine_path(marker_)}});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(r.status.exited && r.status.code == 1) << r.status.code << r.out;
  EXPECT_GE(took, 12.5);
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(dir_.sub("tmp/vk_update_1.exe")));
  EXPECT_EQ(test::read_file(exe_), old_program);
  EXPECT_EQ(test::read_file(exe_ + ".old"), old_program);
  EXPECT_EQ(test::read_file(agent), old_agent);
  EXPECT_EQ(test::read_file(agent + ".old"), old_agent);
  EXPECT_TRUE(test::wait_until([&] { return marker() == "started 0.4.1\n"; }, 30s)) << marker();
  // The next tray learns which program could not be replaced.
  EXPECT_EQ(test::read_file(join_path(app_dir_, "update_swap_result.txt")),
            "busy varnock-agent.exe\r\n");
}

// A program of the installation runs under Wine (a stand-in that keeps a window open) while a
// signed update is offered and the backend asks every 2 s: nothing is downloaded while it runs,
// one line names it and the back-off holds every later request off; once it has ended, the
// attempt after the back-off renews all four programs with one download of the release.
TEST_F(WindowsSelfUpdate, AProgramInUseDefersTheUpdateUntilItHasEnded) {
  publish_release(new_build("new.exe", "publisher"));
  const std::string agent = join_path(app_dir_, "varnock-agent.exe");
  fs::copy_file(join_path(test::wine_setup()->bin_dir, "tray-window-stub.exe"), agent,
                fs::copy_options::overwrite_existing);
  // Started again by the swap script without arguments, the probe reads the configuration of
  // its LOCALAPPDATA, as the tray does.
  test::write_file(dir_.sub("local/Varnock/config.json"), test::read_file(dir_.sub("config.json")));
  test::ProcessOptions busy_options;
  busy_options.args = {wine_path(agent), "--message-only"};  // no display needed
  auto busy = std::make_unique<test::Process>("/usr/bin/wine", busy_options);
  ASSERT_TRUE(busy->wait_for_stdout("ready", 60s));

  const auto started = std::chrono::steady_clock::now();
  test::ProcessOptions options;
  options.args = {wine_path(exe_)};
  options.env = {{"VARNOCK_PROBE_MARKER", wine_path(marker_)},
                 {"VARNOCK_PROBE_LOCALAPPDATA", wine_path(dir_.sub("local"))},
                 {"VARNOCK_PROBE_PUBLISHER", pin_},
                 {"VARNOCK_PROBE_EVERY", "2"},
                 {"VARNOCK_PROBE_BACKOFF", "30"},
                 {"VARNOCK_PROBE_UNTIL",
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count() +
                                 150)}};
  test::Process tray("/usr/bin/wine", options);
  ASSERT_TRUE(test::wait_until(
      [&] { return count("] [updater] Update 0.5.0 deferred: varnock-agent.exe is in use") == 1; },
      60s))
      << updater_log();
  // Requests go on meanwhile, and fetch nothing.
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(count("] [updater] Fetching the release manifest from: "), 0u) << updater_log();
  EXPECT_EQ(count("] [updater] Checking for update "), 1u) << updater_log();
  EXPECT_EQ(count("] [updater] No update check before "), 1u) << updater_log();
  busy->kill();
  busy->wait(30s);
  busy.reset();

  const auto status = tray.wait(120s);
  ASSERT_TRUE(status && status->success()) << updater_log();
  ASSERT_TRUE(
      test::wait_until([&] { return marker().find("started 0.5.0") != std::string::npos; }, 60s))
      << marker() << updater_log();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 150);
  EXPECT_EQ(marker(), "started 0.4.1\nstarted 0.5.0\n");
  EXPECT_EQ(count("] [updater] Downloading varnock from: "), 1u) << updater_log();
  for (const std::string& program : kOtherPrograms) {
    EXPECT_EQ(test::read_file(join_path(app_dir_, program + ".exe")),
              test::read_file(dir_.sub("published/" + program + ".exe")))
        << program;
  }
}

// The signing script's own errors, without Wine.
TEST(SignWindows, RefusesWhatItCannotSignWithAClearError) {
  test::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(make_certificate(dir.sub("a")));
  ASSERT_NO_FATAL_FAILURE(make_certificate(dir.sub("b")));
  test::write_file(dir.sub("program.exe"), "MZ not really a program");
  // A key kept under a passphrase.
  test::write_file(dir.sub("pass.txt"), "correct horse\n");
  const Outcome enc = run_program(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-keyout", dir.sub("enc.key"),
                           "-out", dir.sub("enc.crt"), "-days", "2", "-subj", "/CN=enc", "-passout",
                           "file:" + dir.sub("pass.txt")});
  ASSERT_TRUE(enc.status.success()) << enc.err;
  const std::string a_key = dir.sub("a.key"), a_crt = dir.sub("a.crt"), b_crt = dir.sub("b.crt");
  const std::string program = dir.sub("program.exe");
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--cert", a_crt, program}, "sign-windows: --key is missing"},
      {{"--key", a_key, program}, "sign-windows: --cert is missing"},
      {{"--key", a_key, "--cert", a_crt}, "sign-windows: no file to sign"},
      {{"--key", dir.sub("none.key"), "--cert", a_crt, program}, "sign-windows: key not found: "},
      {{"--key", a_key, "--cert", dir.sub("none.crt"), program},
       "sign-windows: certificate not found: "},
      {{"--key", a_key, "--cert", a_crt, dir.sub("none.exe")}, "sign-windows: file not found: "},
      {{"--key", a_key, "--cert", b_crt, program},
       "sign-windows: the key does not belong to the certificate"},
      {{"--key", a_key, "--cert", a_crt, program}, "sign-windows: signing failed: "},
      {{"--print-pin", a_key}, "sign-windows: not a PEM certificate: "},
      {{"--key", dir.sub("enc.key"), "--cert", dir.sub("enc.crt"), program},
       "sign-windows: cannot read the key: "},
      // The passphrase opens the key; the program itself is what fails.
      {{"--key", dir.sub("enc.key"), "--cert", dir.sub("enc.crt"), "--password-file",
        dir.sub("pass.txt"), program},
       "sign-windows: signing failed: "},
  };
  for (const auto& c : cases) {
    const Outcome r = run_program(kSignWindows, c.args);
    EXPECT_TRUE(r.status.exited && r.status.code == 2) << c.error << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  // Nothing half-written is left beside a file that could not be signed.
  EXPECT_EQ(test::read_file(program), "MZ not really a program");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 8);
}

}  // namespace
}  // namespace varnock
