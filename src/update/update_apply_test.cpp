#include "update/update_apply.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "loopback_server.h"
#include "platform/update_signature.h"
#include "sign/sign.h"
#include "test_keys.h"
#include "update/update_test_support.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr size_t kTrailer =
    platform::UPDATE_SIGNATURE_SIZE + platform::UPDATE_SIGNATURE_MARKER.size();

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

  // An ELF-looking file of exactly `total` bytes once signed with `key` ("" leaves it unsigned
  // but as long).
  std::string build(size_t total, const std::string& key,
                    std::string head =
                        "\x7f"
                        "ELF") {
    std::string content = head + std::string(total - kTrailer - head.size(), 'x');
    test::write_file(home_.dir().sub("build.bin"), content);
    if (key.empty()) return content + std::string(kTrailer, '\0');
    const std::string error = sign::sign_file(home_.dir().sub("build.bin"), home_.dir().sub(key),
                                              home_.dir().sub("signed.bin"));
    EXPECT_EQ(error, "");
    return test::read_file(home_.dir().sub("signed.bin"));
  }

  // Runs apply_update; expects it abandoned with `last_line`, no script and no download left.
  void expect_rejected(const std::string& body, const std::string& last_line) {
    body_ = body;
    EXPECT_FALSE(apply_update(url(), context()));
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
  expect_rejected(build(200000, "stranger.pem"),
                  "Authenticity check failed: the signature does not match the publisher key "
                  "\u2014 aborting");
  // A signature made over other bytes: the signed file changed afterwards.
  std::string tampered = build(200000, "publisher.pem");
  tampered[100000] ^= 1;
  expect_rejected(tampered,
                  "Authenticity check failed: the signature does not match the publisher key "
                  "\u2014 aborting");
  // The signature itself damaged, and a marker without room for a signature.
  std::string bad_signature = build(200000, "publisher.pem");
  bad_signature[bad_signature.size() - kTrailer] ^= 1;
  expect_rejected(bad_signature,
                  "Authenticity check failed: the signature does not match the publisher key "
                  "\u2014 aborting");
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
}

TEST_F(ApplyUpdate, ABuildWithoutPublisherRefusesBeforeDownloading) {
  UpdaterContext c = context();
  c.publisher.clear();
  body_ = build(200000, "publisher.pem");
  EXPECT_FALSE(apply_update(url(), c));
  EXPECT_EQ(home_.lines(), Lines{"Update refused: this build has no publisher identity to "
                                 "verify downloads against"});
  EXPECT_EQ(downloads_, 0);
  EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(ApplyUpdate, HttpErrorLeavesTheEmptyDownload) {
  status_ = 503;
  body_ = build(200000, "publisher.pem");
  EXPECT_FALSE(apply_update(url(), context()));
  EXPECT_EQ(home_.lines().back(),
            "apply_update failed: HTTP 503 Service Unavailable for url: " + url());
  const Lines left = files_named(temp(), "vk_update_");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(fs::file_size(left[0]), 0u);
  EXPECT_EQ(fs::path(left[0]).extension(), ".exe");
  EXPECT_EQ(files_named(temp(), "vk_swap_"), Lines{});
}

TEST_F(ApplyUpdate, PasswordInTheAddressIsNotLogged) {
  status_ = 404;
  const std::string secret_url =
      "http://user:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/dl/varnock.exe";
  EXPECT_FALSE(apply_update(secret_url, context()));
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
