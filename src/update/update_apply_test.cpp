#include "update/update_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "loopback_server.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "platform/update_signature.h"
#include "process.h"
#include "sign/sign.h"
#include "test_keys.h"
#include "update/update_test_support.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr size_t kTrailer = platform::kUpdateKeyBlockMarker.size() + platform::kUpdateKeySize +
                            platform::kUpdateSignatureSize +
                            platform::kUpdateSignatureMarker.size();
const platform::ProgramIdentity kNewTray{"varnock", "0.5.0"};

std::vector<std::string> files_named(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) names.push_back(entry.path().string());
  }
  return names;
}

class ApplyUpdate : public ::testing::Test {
 protected:
  ApplyUpdate()
      : server_([this](httplib::Server& s) {
          s.Get("/dl/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string name = req.matches[1];
            ++downloads_[name];
            const auto it = files_.find(name);
            res.status = it == files_.end() ? 404 : status_;
            if (it != files_.end()) res.set_content(it->second, "application/octet-stream");
          });
        }) {
    test::write_test_signing_key(home_.dir().sub("publisher.pem"));
    test::write_test_signing_key(home_.dir().sub("stranger.pem"));
    std::string error;
    publisher_ = sign::public_key_hex(home_.dir().sub("publisher.pem"), error);
    EXPECT_EQ(publisher_.size(), 64u) << error;
    fs::create_directories(home_.dir().sub("tmp"));
    test::write_file(exe(),
                     "\x7f"
                     "ELF old program");
    for (const char* program : {"varnock-agent", "varnock-forwarder", "varnock-settings"}) {
      release_.push_back({program, std::string(program) + "-linux-x86_64",
                          build(150000 + release_.size(), "publisher.pem",
                                "\x7f"
                                "ELF",
                                {program, "0.5.0"})});
    }
  }

  std::string exe() const { return home_.dir().sub("app/varnock"); }
  fs::path temp() const { return home_.dir().sub("tmp"); }
  std::string url() const { return server_.base_url() + "/dl/" + release_manifest_name(); }
  std::string tray_url() const { return server_.base_url() + "/dl/varnock-linux-x86_64"; }

  UpdaterContext context() const {
    UpdaterContext c = default_updater_context();
    c.version = "0.4.1";
    c.publisher = publisher_;
    c.executable_path = exe();
    c.temp_folder = temp().string();
    return c;
  }

  // An ELF-looking file of exactly `total` bytes that states `identity`, once signed with `key`
  // ("" leaves it unsigned but as long).
  std::string build(size_t total, const std::string& key,
                    std::string head =
                        "\x7f"
                        "ELF",
                    const platform::ProgramIdentity& identity = kNewTray) {
    const std::string record = platform::build_info_record(identity);
    std::string content =
        head + record + std::string(total - kTrailer - head.size() - record.size(), 'x');
    test::write_file(home_.dir().sub("build.bin"), content);
    if (key.empty()) return content + std::string(kTrailer, '\0');
    const std::string error = sign::sign_file(home_.dir().sub("build.bin"), home_.dir().sub(key),
                                              home_.dir().sub("signed.bin"));
    EXPECT_EQ(error, "");
    return test::read_file(home_.dir().sub("signed.bin"));
  }

  // The manifest text, signed with `key` ("" leaves it unsigned).
  std::string signed_manifest(const std::string& json, const std::string& key = "publisher.pem") {
    test::write_file(home_.dir().sub("manifest.json"), json);
    if (key.empty()) return json;
    EXPECT_EQ(sign::sign_manifest(home_.dir().sub("manifest.json"), home_.dir().sub(key),
                                  home_.dir().sub("manifest.signed")),
              "");
    return test::read_file(home_.dir().sub("manifest.signed"));
  }

  // Publishes a release 0.5.0 whose tray is `tray`, with a signed manifest that lists what is
  // published; `listed` replaces the tray's bytes in the manifest when given.
  void offer(const std::string& tray, std::optional<std::string> listed = std::nullopt) {
    std::vector<test::ReleaseFile> files = {
        {"varnock", "varnock-linux-x86_64", listed.value_or(tray)}};
    files.insert(files.end(), release_.begin(), release_.end());
    for (const auto& f : release_) files_[f.name] = f.bytes;
    files_["varnock-linux-x86_64"] = tray;
    files_[release_manifest_name()] = signed_manifest(
        test::release_manifest_json("0.5.0", "linux-x86_64", test::utc_days_from_now(30), files));
  }

  int asset_downloads() const {
    int n = 0;
    for (const auto& [name, count] : downloads_) {
      if (name != release_manifest_name()) n += count;
    }
    return n;
  }

  // Runs apply_update; expects it abandoned with `last_line`, no script and no download left.
  void expect_rejected(const std::string& body, const std::string& last_line,
                       ApplyResult result = ApplyResult::Refused) {
    offer(body);
    EXPECT_EQ(apply_update(url(), context()), result);
    EXPECT_EQ(home_.lines().back(), last_line);
    EXPECT_EQ(files_named(temp(), "vk_update_"), Lines{});
    EXPECT_EQ(files_named(temp(), "vk_swap_"), Lines{});
    EXPECT_EQ(fs::file_size(exe()), exe_size_);
  }

  test::UpdaterHome home_;
  std::map<std::string, std::string> files_;
  std::map<std::string, int> downloads_;
  test::LoopbackServer server_;
  std::string publisher_;
  std::vector<test::ReleaseFile> release_;
  int status_ = 200;
  uintmax_t exe_size_ = 16;
};

// A program smaller than 100 KiB is refused from the manifest, before anything is downloaded.
TEST_F(ApplyUpdate, LeastSize) {
  expect_rejected(build(102399, "publisher.pem"),
                  "Manifest check failed: the manifest lists varnock-linux-x86_64 at 102399 bytes, "
                  "outside what a program can be \u2014 aborting");
  EXPECT_EQ(asset_downloads(), 0);
  // Exactly 100 KiB passes the size tests; unsigned, it then fails the authenticity test.
  expect_rejected(build(102400, ""),
                  "Authenticity check failed: the download is not signed \u2014 aborting");
  const Lines lines = home_.lines();
  EXPECT_EQ(lines[lines.size() - 2], "Validation passed (102400 bytes, ELF ok)");
  EXPECT_EQ(lines[lines.size() - 3], "Download complete (102400 bytes), validating...");
  EXPECT_EQ(lines[lines.size() - 4], "Downloading varnock from: " + tray_url());
}

TEST_F(ApplyUpdate, RelativeSize) {
  exe_size_ = 400'000;
  fs::resize_file(exe(), exe_size_);
  expect_rejected(build(199'999, "publisher.pem"),
                  "Validation failed: suspiciously small (199999 vs 400000 bytes) \u2014 aborting");
  expect_rejected(build(200'000, ""),
                  "Authenticity check failed: the download is not signed \u2014 aborting");
}

TEST_F(ApplyUpdate, LeadingBytes) {
  expect_rejected(build(200000, "publisher.pem", "PK\x03\x04"),
                  "Validation failed: not a valid Linux executable \u2014 aborting");
  expect_rejected(build(200000, "publisher.pem", "MZ"),
                  "Validation failed: not a valid Linux executable \u2014 aborting");
}

TEST_F(ApplyUpdate, Authenticity) {
  std::string error;
  expect_rejected(build(200000, "stranger.pem"),
                  "Authenticity check failed: the download is signed by another key (" +
                      sign::public_key_hex(home_.dir().sub("stranger.pem"), error) +
                      ") \u2014 aborting");
  // A signature made over other bytes: the signed file changed afterwards.
  std::string tampered = build(200000, "publisher.pem");
  tampered[100000] ^= 1;
  expect_rejected(tampered,
                  "Authenticity check failed: the download was altered after it was signed "
                  "\u2014 aborting");
  // The signature itself damaged.
  std::string bad_signature = build(200000, "publisher.pem");
  bad_signature[bad_signature.size() - platform::kUpdateSignatureSize -
                platform::kUpdateSignatureMarker.size()] ^= 1;
  expect_rejected(bad_signature,
                  "Authenticity check failed: the download was altered after it was signed "
                  "\u2014 aborting");
  // Signed the old way, without the signer's key: the check cannot tell which of the two.
  std::string old_style = build(200000, "stranger.pem");
  old_style.erase(old_style.size() - kTrailer,
                  platform::kUpdateKeyBlockMarker.size() + platform::kUpdateKeySize);
  expect_rejected(old_style,
                  "Authenticity check failed: the signature does not match the publisher key "
                  "\u2014 aborting");
}

// The signature vouches for the program and its version: another of the publisher's programs,
// the running version, an older one (a rollback) or another release than the manifest's is
// refused, whatever the manifest lists.
TEST_F(ApplyUpdate, SignedIdentityMustBeTheTrayInANewerVersion) {
  const struct {
    platform::ProgramIdentity identity;
    std::string line;
  } cases[] = {
      {{"varnock-agent", "0.5.0"},
       "Identity check failed: the download is varnock-agent, not varnock \u2014 aborting"},
      {{"varnock", "0.4.1"},
       "Identity check failed: the download is version 0.4.1, not the release's 0.5.0 newer "
       "than 0.4.1 \u2014 aborting"},
      {{"varnock", "0.3.9"},
       "Identity check failed: the download is version 0.3.9, not the release's 0.5.0 newer "
       "than 0.4.1 \u2014 aborting"},
      {{"varnock", "0.6.0"},
       "Identity check failed: the download is version 0.6.0, not the release's 0.5.0 newer "
       "than 0.4.1 \u2014 aborting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    expect_rejected(build(200000, "publisher.pem",
                          "\x7f"
                          "ELF",
                          c.identity),
                    c.line, ApplyResult::Refused);
    EXPECT_EQ(home_.lines()[home_.lines().size() - 2], "Authenticity check passed");
  }
}

TEST_F(ApplyUpdate, SigningToolRefusesASignedFileAndKeysOfOtherKinds) {
  build(200000, "publisher.pem");
  EXPECT_EQ(sign::sign_file(home_.dir().sub("signed.bin"), home_.dir().sub("publisher.pem"),
                            home_.dir().sub("twice.bin")),
            home_.dir().sub("signed.bin") + " is already signed");
  EXPECT_FALSE(fs::exists(home_.dir().sub("twice.bin")));
  test::write_file(home_.dir().sub("not-a-key.pem"), "-----BEGIN PRIVATE KEY-----\nAAAA\n");
  std::string error;
  EXPECT_EQ(sign::public_key_hex(home_.dir().sub("not-a-key.pem"), error), "");
  EXPECT_NE(error, "");
  EXPECT_NE(sign::sign_file(home_.dir().sub("build.bin"), home_.dir().sub("not-a-key.pem"),
                            home_.dir().sub("out.bin")),
            "");
  // Only a Varnock program, which states what it is, can be signed.
  test::write_file(home_.dir().sub("other.bin"),
                   "\x7f"
                   "ELF" +
                       std::string(200000, 'x'));
  EXPECT_EQ(
      sign::sign_file(home_.dir().sub("other.bin"), home_.dir().sub("publisher.pem"),
                      home_.dir().sub("out.bin")),
      home_.dir().sub("other.bin") + " is not a Varnock program: it states no program identity");
  EXPECT_FALSE(fs::exists(home_.dir().sub("out.bin")));
}

// The manifest decides before any program is downloaded: a manifest that is not the publisher's,
// not for this installation, not newer or expired is refused with nothing downloaded.
TEST_F(ApplyUpdate, ManifestsThatAreNotThisInstallationsNextReleaseAreRefusedBeforeDownloading) {
  const std::string tray = build(200000, "publisher.pem");
  std::vector<test::ReleaseFile> whole = {{"varnock", "varnock-linux-x86_64", tray}};
  whole.insert(whole.end(), release_.begin(), release_.end());
  const std::string in_a_month = test::utc_days_from_now(30);
  const std::string good = test::release_manifest_json("0.5.0", "linux-x86_64", in_a_month, whole);
  std::string error;
  const std::string stranger = sign::public_key_hex(home_.dir().sub("stranger.pem"), error);
  std::string altered = signed_manifest(good);
  altered[altered.find("0.5.0")] = '9';
  std::string path_name = good;
  path_name.replace(path_name.find("\"varnock-linux-x86_64\""), 22, "\"../../bin/varnock\"");
  const struct {
    std::string manifest;
    std::string reason;
  } cases[] = {
      {good, "the manifest is not signed"},
      {signed_manifest(good, "stranger.pem"),
       "the manifest is signed by another key (" + stranger + ")"},
      {altered, "the manifest was altered after it was signed"},
      {signed_manifest(test::release_manifest_json("0.5.0", "linux-x86_64",
                                                   test::utc_days_from_now(-1), whole)),
       "the manifest expired at " + test::utc_days_from_now(-1)},
      {signed_manifest(test::release_manifest_json("0.4.1", "linux-x86_64", in_a_month, whole)),
       "the manifest is for version 0.4.1, not newer than 0.4.1"},
      {signed_manifest(test::release_manifest_json("0.5.0", "windows-x64", in_a_month, whole)),
       "the manifest is for windows-x64, not linux-x86_64"},
      {signed_manifest(test::release_manifest_json("0.5.0", "linux-x86_64", in_a_month,
                                                   {whole.begin(), whole.end() - 1})),
       "the manifest lists no varnock-settings"},
      {signed_manifest(path_name), "the asset ../../bin/varnock is not a plain file name"},
      {signed_manifest("{\"program\": \"varnock\"}"), "the manifest has no \"version\""},
      // A signed program is never taken for a manifest.
      {tray, "the signed file is not a release manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    files_ = {{"varnock-linux-x86_64", tray}, {release_manifest_name(), c.manifest}};
    for (const auto& f : release_) files_[f.name] = f.bytes;
    EXPECT_EQ(apply_update(url(), context()), ApplyResult::Refused);
    EXPECT_EQ(home_.lines().back(), "Manifest check failed: " + c.reason + " \u2014 aborting");
    EXPECT_EQ(asset_downloads(), 0);
    EXPECT_TRUE(fs::is_empty(temp()));
  }
}

// Every program must be what the manifest lists: other bytes are refused and remembered by their
// own digest, so a later manifest that lists the genuine program is still tried, while one that
// lists the refused bytes is refused before anything is downloaded. A program whose signature or
// identity fails is remembered by its listed digest. A server that sends more than listed is cut
// off at the listed size.
TEST_F(ApplyUpdate, ProgramsMustMatchTheManifestAndRefusedBytesAreNotFetchedAgain) {
  const std::string tray = build(200000, "publisher.pem");
  const std::string other = build(200000, "publisher.pem",
                                  "\x7f"
                                  "ELF",
                                  {"varnock", "0.5.1"});
  offer(other, tray);
  ApplyReport report;
  EXPECT_EQ(apply_update(url(), context(), &report), ApplyResult::Refused);
  EXPECT_EQ(report.refused_downloads, std::vector<std::string>{sha256_hex(other)});
  EXPECT_TRUE(report.refused_entries.empty());
  EXPECT_EQ(report.manifest_version, "0.5.0");
  EXPECT_EQ(home_.lines().back(),
            "Download check failed: varnock-linux-x86_64 is 200000 bytes with sha256 " +
                sha256_hex(other) + ", the manifest lists 200000 bytes with sha256 " +
                sha256_hex(tray) + " \u2014 aborting");
  EXPECT_TRUE(fs::is_empty(temp()));

  // The tampered transfer does not block the genuine program: it is downloaded and passes.
  UpdaterContext c = context();
  c.refused_downloads = report.refused_downloads;
  offer(tray);
  ApplyReport genuine;
  c.before_swap = [] { throw std::runtime_error("stopped before the swap (test)"); };
  EXPECT_EQ(apply_update(url(), c, &genuine), ApplyResult::Failed);
  EXPECT_EQ(home_.lines().back(), "apply_update failed: stopped before the swap (test)");
  EXPECT_TRUE(genuine.refused_downloads.empty());
  EXPECT_TRUE(fs::is_empty(temp()));

  // A manifest listing the refused bytes is refused before any download.
  offer(other);
  const int downloads = asset_downloads();
  EXPECT_EQ(apply_update(url(), c), ApplyResult::Refused);
  EXPECT_EQ(home_.lines().back(), "The release lists varnock-linux-x86_64 refused before (sha256 " +
                                      sha256_hex(other) + ") \u2014 aborting");
  EXPECT_EQ(asset_downloads(), downloads);

  // A listed program whose identity fails: its entry is refused from then on.
  ApplyReport identity;
  EXPECT_EQ(apply_update(url(), context(), &identity), ApplyResult::Refused);
  EXPECT_TRUE(identity.refused_downloads.empty());
  EXPECT_EQ(identity.refused_entries, std::vector<std::string>{sha256_hex(other)});

  // Endless data: 100 bytes more than listed.
  offer(tray + std::string(100, 'x'), tray);
  EXPECT_EQ(apply_update(url(), context()), ApplyResult::Refused);
  EXPECT_EQ(home_.lines().back(),
            "Download check failed: varnock-linux-x86_64 is longer than the 200000 bytes the "
            "manifest lists \u2014 aborting");
  EXPECT_TRUE(fs::is_empty(temp()));

  // A program other than the tray is held to the same rules.
  offer(tray);
  files_["varnock-forwarder-linux-x86_64"] += "x";
  EXPECT_EQ(apply_update(url(), context()), ApplyResult::Refused);
  EXPECT_EQ(home_.lines().back().rfind("Download check failed: varnock-forwarder-linux-x86_64 is "
                                       "longer than the ",
                                       0),
            0u)
      << home_.lines().back();
  EXPECT_TRUE(fs::is_empty(temp()));
}

TEST(BuildInfo, OneIdentityIsRead) {
  const std::string a = platform::build_info_record({"varnock", "0.5.0"});
  const std::string b = platform::build_info_record({"varnock-agent", "0.5.0"});
  const std::string marker =
      std::string(platform::kBuildInfoMarkerHead) + std::string(platform::kBuildInfoMarkerTail);
  std::string error;
  const auto found = platform::read_build_info("junk" + marker + "program=;" + a + "junk" + a);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, "varnock");
  EXPECT_EQ(found->version, "0.5.0");
  EXPECT_FALSE(platform::read_build_info(a + b, &error));
  EXPECT_EQ(error, "it states two identities (varnock 0.5.0 and varnock-agent 0.5.0)");
  EXPECT_FALSE(platform::read_build_info(marker + "program=varnock;version=0.5.0", &error));
  EXPECT_EQ(error, "it states no program identity");
}

TEST_F(ApplyUpdate, ABuildWithoutPublisherRefusesBeforeDownloading) {
  UpdaterContext c = context();
  c.publisher.clear();
  offer(build(200000, "publisher.pem"));
  EXPECT_EQ(apply_update(url(), c), ApplyResult::Failed);
  EXPECT_EQ(home_.lines(), Lines{"Update refused: this build has no publisher identity to "
                                 "verify downloads against"});
  EXPECT_TRUE(downloads_.empty());
  EXPECT_TRUE(fs::is_empty(temp()));
}

// Whatever way the download fails, no file of the attempt stays in the temporary folder (with a
// backend asking at every heartbeat there would otherwise be one more each time).
TEST_F(ApplyUpdate, FailedDownloadsLeaveNoFileBehind) {
  const std::string signed_build = build(200000, "publisher.pem");
  offer(signed_build);
  const std::string manifest = files_[release_manifest_name()];
  test::LoopbackServer faults([&](httplib::Server& s) {
    s.Get("/[a-z]+/" + release_manifest_name(),
          [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest, "application/octet-stream");
          });
    // Half the announced body, then the connection ends.
    s.Get("/partial/varnock-linux-x86_64", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(signed_build.size(), "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= signed_build.size() / 2) return false;
                                 return sink.write(signed_build.data(), signed_build.size() / 2);
                               });
    });
    // A byte every 100 ms: never silent, never done before the deadline.
    s.Get("/trickle/varnock-linux-x86_64", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(signed_build.size(), "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 // False once the client has gone: the server stops.
                                 return sink.write(signed_build.data() + offset, 1);
                               });
    });
    s.Get("/failing/varnock-linux-x86_64",
          [&](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  });
  const std::string refused = "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) +
                              "/" + release_manifest_name();
  const std::string at = "/" + release_manifest_name();
  const struct {
    std::string url;
    std::string line_start;
  } cases[] = {
      {url(), "apply_update failed: HTTP 500 Internal Server Error for url: "},
      {refused, "apply_update failed: Couldn't connect to server"},
      {faults.base_url() + "/failing" + at,
       "apply_update failed: HTTP 500 Internal Server Error for url: "},
      {faults.base_url() + "/partial" + at, "apply_update failed: "},
      {faults.base_url() + "/trickle" + at,
       "apply_update failed: Timeout was reached: the exchange did not end within 1.5 s"},
      {"file:///etc/passwd", "apply_update failed: Unsupported protocol"},
  };
  UpdaterContext c = context();
  c.download_deadline_seconds = 1.5;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.url);
    status_ = cs.url == url() ? 500 : 200;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(apply_update(cs.url, c), ApplyResult::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(home_.lines().back().rfind(cs.line_start, 0), 0u) << home_.lines().back();
    EXPECT_TRUE(fs::is_empty(temp()));
  }
}

TEST_F(ApplyUpdate, PasswordInTheAddressIsNotLogged) {
  status_ = 404;
  const std::string secret_url = "http://user:s3cret@127.0.0.1:" + std::to_string(server_.port()) +
                                 "/dl/" + release_manifest_name();
  EXPECT_EQ(apply_update(secret_url, context()), ApplyResult::Failed);
  for (const std::string& line : home_.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

// Every path quoted with "%" doubled; each copy followed by the jump to the undo, which puts
// back every backup (or removes a program that was not there before); the tray first and last.
// A program of the installation that runs cannot be replaced, so the updater asks first; the
// running tray itself is not counted (it ends before the swap), nor a program that is only there.
TEST_F(ApplyUpdate, AProgramOfTheInstallationThatRunsIsInUse) {
  const std::string agent = home_.dir().sub("app/varnock-agent");
  fs::copy_file("/bin/sleep", agent);
  fs::copy_file("/bin/sleep", exe(), fs::copy_options::overwrite_existing);
  test::write_file(home_.dir().sub("app/varnock-settings"), "not running");
  test::ProcessOptions tray_options;
  tray_options.args = {"60"};
  test::Process tray(exe(), tray_options);
  ASSERT_TRUE(test::wait_until([&] { return platform::program_file_in_use(exe()); },
                               std::chrono::seconds(10)));
  EXPECT_EQ(program_in_use(context()), std::nullopt);
  {
    test::Process running(agent, tray_options);
    ASSERT_TRUE(test::wait_until([&] { return program_in_use(context()).has_value(); },
                                 std::chrono::seconds(10)));
    EXPECT_EQ(program_in_use(context()), "varnock-agent");
    running.kill();
    running.wait(std::chrono::seconds(10));
  }
  EXPECT_EQ(program_in_use(context()), std::nullopt);
  EXPECT_EQ(test::read_file(home_.dir().sub("app/varnock-settings")), "not running");
  tray.kill();
  tray.wait(std::chrono::seconds(10));
}

TEST(SwapScript, WindowsScriptReplacesAllOrNothing) {
  const std::string folder = R"(C:\Users\Ann 100%\Programs\Varnock\)";
  const std::string temp = R"(C:\Users\Ann 100%\Temp\)";
  const std::string script =
      windows_swap_script({{folder + "varnock.exe", temp + "vk_update_1.exe"},
                           {folder + "varnock-agent.exe", temp + "vk_update_2.exe"}},
                          R"(C:\Users\Ann 100%\AppData\Local\Varnock\update_swap_result.txt)");
  const std::string result =
      R"(>"C:\Users\Ann 100%%\AppData\Local\Varnock\update_swap_result.txt")";
  const std::string tray = R"("C:\Users\Ann 100%%\Programs\Varnock\varnock.exe")";
  const std::string agent = R"("C:\Users\Ann 100%%\Programs\Varnock\varnock-agent.exe")";
  const std::string agent_old = R"("C:\Users\Ann 100%%\Programs\Varnock\varnock-agent.exe.old")";
  const std::string new_agent = R"("C:\Users\Ann 100%%\Temp\vk_update_2.exe")";
  for (const std::string& line : std::vector<std::string>{
           "@echo off\r\nping 127.0.0.1 -n 4 > nul\r\n",
           "\r\nif exist " + agent + " copy /Y " + agent + " " + agent_old + " > nul\r\n",
           "\r\n:retry\r\nset BUSY=varnock.exe\r\ncopy /Y \"C:\\Users\\Ann "
           "100%%\\Temp\\vk_update_1.exe\" " +
               tray +
               " > nul\r\nif errorlevel 1 goto undo\r\nset BUSY=varnock-agent.exe\r\ncopy /Y " +
               new_agent + " " + agent + " > nul\r\nif errorlevel 1 goto undo\r\n" + result +
               " echo ok\r\nstart \"\" " + tray + "\r\n",
           "\r\n:undo\r\n",
           "\r\nif exist " + agent_old + " copy /Y " + agent_old + " " + agent +
               " > nul\r\nif not exist " + agent_old + " del " + agent + "\r\n",
           "\r\nif %RETRIES% GEQ 6 goto fail\r\n",
           "\r\n:fail\r\n",
           "\r\n" + result + " echo busy %BUSY%\r\nif exist " + tray + " start \"\" " + tray +
               "\r\ndel \"%~f0\"\r\nexit /b 1\r\n",
       }) {
    EXPECT_NE(script.find(line), std::string::npos) << line << "\n" << script;
  }
  EXPECT_EQ(script.find("100%\\"), std::string::npos) << script;
  EXPECT_EQ(script.find("\n\n"), std::string::npos) << script;
}

TEST(SwapScript, PosixPathsAreQuoted) {
  const std::string script = posix_swap_script(
      {{"/opt/it's $HOME/varnock", "/tmp/`x`/vk"}, {"/opt/it's $HOME/varnock-agent", "/tmp/y"}});
  EXPECT_NE(script.find("t0='/opt/it'\\''s $HOME/varnock'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("n0='/tmp/`x`/vk'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("t1='/opt/it'\\''s $HOME/varnock-agent'\n"), std::string::npos) << script;
}

}  // namespace
}  // namespace varnock
