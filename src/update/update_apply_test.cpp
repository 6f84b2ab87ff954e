#include "update/update_apply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/digest.h"
#include "loopback_server.h"
#include "platform/update_signature.h"
#include "sign/sign.h"
#include "test_keys.h"
#include "update/update_test_support.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr size_t kTrailer = platform::UPDATE_KEY_BLOCK_MARKER.size() + platform::UPDATE_KEY_SIZE +
                            platform::UPDATE_SIGNATURE_SIZE +
                            platform::UPDATE_SIGNATURE_MARKER.size();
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
          s.Get("/dl/varnock.exe", [this](const httplib::Request&, httplib::Response& res) {
            ++downloads_;
            res.status = status_;
            res.set_content(body_, "application/octet-stream");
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
  }

  std::string exe() const { return home_.dir().sub("app/varnock"); }
  fs::path temp() const { return home_.dir().sub("tmp"); }
  std::string url() const { return server_.base_url() + "/dl/varnock.exe"; }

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

  // Runs apply_update; expects it abandoned with `last_line`, no script and no download left.
  void expect_rejected(const std::string& body, const std::string& last_line,
                       ApplyResult result = ApplyResult::Refused) {
    body_ = body;
    EXPECT_EQ(apply_update(url(), context()), result);
    EXPECT_EQ(home_.lines().back(), last_line);
    EXPECT_EQ(files_named(temp(), "vk_update_"), Lines{});
    EXPECT_EQ(files_named(temp(), "vk_swap_"), Lines{});
    EXPECT_EQ(fs::file_size(exe()), exe_size_);
  }

  test::UpdaterHome home_;
  test::LoopbackServer server_;
  std::string publisher_;
  std::string body_;
  int status_ = 200;
  int downloads_ = 0;
  uintmax_t exe_size_ = 16;
};

TEST_F(ApplyUpdate, LeastSize) {
  expect_rejected(build(102399, "publisher.pem"),
                  "Validation failed: too small (102399 bytes) \u2014 aborting");
  const Lines lines = home_.lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Downloading update from: " + url());
  EXPECT_EQ(lines[lines.size() - 2], "Download complete (102399 bytes), validating...");
  // Exactly 100 KiB passes the size tests; unsigned, it then fails the authenticity test.
  expect_rejected(build(102400, ""),
                  "Authenticity check failed: the download is not signed \u2014 aborting");
  EXPECT_EQ(home_.lines()[home_.lines().size() - 2], "Validation passed (102400 bytes, ELF ok)");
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
  bad_signature[bad_signature.size() - platform::UPDATE_SIGNATURE_SIZE -
                platform::UPDATE_SIGNATURE_MARKER.size()] ^= 1;
  expect_rejected(bad_signature,
                  "Authenticity check failed: the download was altered after it was signed "
                  "\u2014 aborting");
  // Signed the old way, without the signer's key: the check cannot tell which of the two.
  std::string old_style = build(200000, "stranger.pem");
  old_style.erase(old_style.size() - kTrailer,
                  platform::UPDATE_KEY_BLOCK_MARKER.size() + platform::UPDATE_KEY_SIZE);
  expect_rejected(old_style,
                  "Authenticity check failed: the signature does not match the publisher key "
                  "\u2014 aborting");
}

// The signature vouches for the program and its version: another of the publisher's programs,
// the running version or an older one (a rollback) is refused, whatever the server claimed.
TEST_F(ApplyUpdate, SignedIdentityMustBeTheTrayInANewerVersion) {
  const struct {
    platform::ProgramIdentity identity;
    std::string line;
  } cases[] = {
      {{"varnock-agent", "0.5.0"},
       "Identity check failed: the download is varnock-agent, not varnock \u2014 aborting"},
      {{"varnock", "0.4.1"},
       "Identity check failed: the download is version 0.4.1, not newer than 0.4.1 \u2014 "
       "aborting"},
      {{"varnock", "0.3.9"},
       "Identity check failed: the download is version 0.3.9, not newer than 0.4.1 \u2014 "
       "aborting"},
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

// The download reaches its file whole, hashed on the way; bytes refused before are refused at
// once, before any test.
TEST_F(ApplyUpdate, DownloadIsHashedAndARefusedDigestIsRefusedAtOnce) {
  const std::string other_program = build(300000, "publisher.pem",
                                          "\x7f"
                                          "ELF",
                                          {"varnock-agent", "0.5.0"});
  body_ = other_program;
  ApplyReport report;
  EXPECT_EQ(apply_update(url(), context(), &report), ApplyResult::Refused);
  EXPECT_EQ(report.sha256, sha256_hex(other_program));

  UpdaterContext c = context();
  c.refused_sha256 = {std::string(64, '0'), report.sha256};
  ApplyReport again;
  EXPECT_EQ(apply_update(url(), c, &again), ApplyResult::Refused);
  EXPECT_EQ(again.sha256, report.sha256);
  const Lines lines = home_.lines();
  EXPECT_EQ(lines[lines.size() - 2], "Downloading update from: " + url());
  EXPECT_EQ(lines.back(),
            "The download is one refused before (sha256 " + report.sha256 + ") \u2014 aborting");
  EXPECT_TRUE(fs::is_empty(temp()));
}

TEST(BuildInfo, OneIdentityIsRead) {
  const std::string a = platform::build_info_record({"varnock", "0.5.0"});
  const std::string b = platform::build_info_record({"varnock-agent", "0.5.0"});
  const std::string marker =
      std::string(platform::BUILD_INFO_MARKER_HEAD) + std::string(platform::BUILD_INFO_MARKER_TAIL);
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
  body_ = build(200000, "publisher.pem");
  EXPECT_EQ(apply_update(url(), c), ApplyResult::Failed);
  EXPECT_EQ(home_.lines(), Lines{"Update refused: this build has no publisher identity to "
                                 "verify downloads against"});
  EXPECT_EQ(downloads_, 0);
  EXPECT_TRUE(fs::is_empty(temp()));
}

// Whatever way the download fails, no file of the attempt stays in the temporary folder (with a
// backend asking at every heartbeat there would otherwise be one more each time).
TEST_F(ApplyUpdate, FailedDownloadsLeaveNoFileBehind) {
  const std::string signed_build = build(200000, "publisher.pem");
  test::LoopbackServer faults([&](httplib::Server& s) {
    // Half the announced body, then the connection ends.
    s.Get("/partial", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(signed_build.size(), "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= signed_build.size() / 2) return false;
                                 return sink.write(signed_build.data(), signed_build.size() / 2);
                               });
    });
    // A byte every 100 ms: never silent, never done before the deadline.
    s.Get("/trickle", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(signed_build.size(), "application/octet-stream",
                               [&](size_t offset, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                 // False once the client has gone: the server stops.
                                 return sink.write(signed_build.data() + offset, 1);
                               });
    });
  });
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/varnock.exe";
  const struct {
    std::string url;
    std::string line_start;
  } cases[] = {
      {url(), "apply_update failed: HTTP 500 Internal Server Error for url: "},
      {refused, "apply_update failed: Couldn't connect to server"},
      {faults.base_url() + "/partial", "apply_update failed: "},
      {faults.base_url() + "/trickle",
       "apply_update failed: Timeout was reached: the exchange did not end within 1.5 s"},
      {"file:///etc/passwd", "apply_update failed: Unsupported protocol"},
  };
  status_ = 500;
  body_ = signed_build;
  UpdaterContext c = context();
  c.download_deadline_seconds = 1.5;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.url);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(apply_update(cs.url, c), ApplyResult::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(home_.lines().back().rfind(cs.line_start, 0), 0u) << home_.lines().back();
    EXPECT_TRUE(fs::is_empty(temp()));
  }
}

TEST_F(ApplyUpdate, PasswordInTheAddressIsNotLogged) {
  status_ = 404;
  const std::string secret_url =
      "http://user:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/dl/varnock.exe";
  EXPECT_EQ(apply_update(secret_url, context()), ApplyResult::Failed);
  for (const std::string& line : home_.lines()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

TEST(SwapScript, WindowsTextByteForByte) {
  const std::string script =
      windows_swap_script(R"(C:\Users\Ann 100%\AppData\Local\Programs\Varnock\varnock.exe)",
                          R"(C:\Users\Ann 100%\AppData\Local\Temp\vk_update_0a1b.exe)");
  const std::string exe = R"(C:\Users\Ann 100%%\AppData\Local\Programs\Varnock\varnock.exe)";
  const std::string dl = R"(C:\Users\Ann 100%%\AppData\Local\Temp\vk_update_0a1b.exe)";
  const std::string expected =
      "@echo off\r\n"
      "ping 127.0.0.1 -n 4 > nul\r\n"
      "copy /Y \"" +
      exe + "\" \"" + exe +
      ".old\"\r\n"
      "set RETRIES=0\r\n"
      ":retry\r\n"
      "copy /Y \"" +
      dl + "\" \"" + exe +
      "\"\r\n"
      "if errorlevel 1 (\r\n"
      "    set /a RETRIES+=1\r\n"
      "    if %RETRIES% GEQ 5 goto fail\r\n"
      "    ping 127.0.0.1 -n 3 > nul\r\n"
      "    goto retry\r\n"
      ")\r\n"
      "start \"\" \"" +
      exe +
      "\"\r\n"
      "del \"" +
      dl +
      "\"\r\n"
      "del \"%~f0\"\r\n"
      "exit /b 0\r\n"
      ":fail\r\n"
      "del \"" +
      dl +
      "\"\r\n"
      "del \"%~f0\"\r\n"
      "exit /b 1\r\n";
  EXPECT_EQ(script, expected);
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 20);
}

TEST(SwapScript, PosixPathsAreQuoted) {
  const std::string script = posix_swap_script("/opt/it's $HOME/varnock", "/tmp/`x`/vk");
  EXPECT_NE(script.find("exe='/opt/it'\\''s $HOME/varnock'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("new='/tmp/`x`/vk'\n"), std::string::npos) << script;
}

}  // namespace
}  // namespace varnock
