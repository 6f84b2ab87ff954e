// The Windows installer under Wine: scripts/package-windows builds it from the Windows build that
// scripts/test made (VARNOCK_WINDOWS_BIN_DIR), and it is installed, upgraded and uninstalled
// silently in a copy of the Wine prefix (WINEPREFIX), so that the tests sharing that prefix never
// see its files or have their tray windows closed. A stand-in tray window proves that install and
// uninstall end a running Varnock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include "core/paths.h"
#include "core/version.h"
#include "process.h"
#include "temp_dir.h"
#include "wine.h"
#include "x_display.h"

namespace varnock {

using test::wine_path;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kRunKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)";
const char* const kUninstallKey =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Varnock)";
// The installer's Start-menu entries and what each opens in the install folder.
const std::pair<const char*, const char*> kStartMenuEntries[] = {
    {"Varnock.lnk", "varnock.exe"},
    {"Varnock Settings.lnk", "varnock-settings.exe"},
    {"Varnock User Guide.lnk", "user-guide.html"},
};

// A prefix of its own, quickly: the system folder (hundreds of MB that Wine only reads) is
// hard-linked, the rest (registry, user folders) copied. Tests beside this one may be using the
// shared prefix: the folders that they change (Varnock's own, the temporary ones) are left empty,
// and a file that goes away while it is copied is left out.
void copy_wine_prefix(const fs::path& from, const fs::path& to) {
  const fs::path system = from / "drive_c" / "windows";
  const auto is_in = [](const fs::path& p, const fs::path& folder) {
    const auto rel = p.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  };
  fs::create_directories(to);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(from, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& source = it->path();
    const fs::path target = to / source.lexically_relative(from);
    const std::string name = source.filename().string();
    std::error_code copy_ec;
    if (it->is_symlink(copy_ec)) {
      fs::copy_symlink(source, target, copy_ec);
    } else if (it->is_directory(copy_ec)) {
      fs::create_directories(target, copy_ec);
      if (name == "Varnock" || name == "Temp" || name == "temp") it.disable_recursion_pending();
    } else if (is_in(source, system)) {
      fs::create_hard_link(source, target, copy_ec);
    } else {
      fs::copy_file(source, target, copy_ec);
    }
    if (copy_ec && fs::exists(source)) {
      throw fs::filesystem_error("cannot copy the Wine prefix", source, target, copy_ec);
    }
  }
  if (ec) throw fs::filesystem_error("cannot copy the Wine prefix", from, ec);
}

std::string listing(const fs::path& dir) {
  std::string names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    names += it->path().lexically_relative(dir).string() + " ";
  }
  return names;
}

class WindowsInstallerUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto wine = test::wine_setup();
    if (!wine) GTEST_SKIP() << test::kNoWineSetup;
    bin_dir_ = wine->bin_dir;
    // The stand-in's top-level window needs a display, as the tray's does.
    display_ = std::make_unique<test::XDisplay>();
    ASSERT_FALSE(display_->display().empty()) << display_->why();

    installer_ = dir_.sub("out") + "/varnock-setup.exe";
    test::ProcessOptions options;
    options.args = {"--installer-only", fs::path(bin_dir_).parent_path().string(), installer_};
    test::Process package(std::string(VARNOCK_SOURCE_DIR) + "/scripts/package-windows", options);
    const auto packed = package.wait(180s);
    ASSERT_TRUE(packed && packed->success()) << package.stdout_text() << package.stderr_text();

    prefix_ = dir_.sub("prefix");
    copy_wine_prefix(wine->prefix, prefix_);
    user_ = fs::path(wine->user_home).filename().string();
    const std::string home = prefix_ + "/drive_c/users/" + user_;
    local_ = home + "/AppData/Local";
    start_menu_ = home + "/AppData/Roaming/Microsoft/Windows/Start Menu/Programs";
  }

  void TearDown() override {
    if (prefix_.empty()) return;
    test::Process end("/usr/bin/wineserver", wine_options({"-k"}));
    end.wait(20s);
  }

  std::string install_dir() const { return local_ + "/Programs/Varnock"; }
  // The install folder as the installer writes it into links and the registry.
  std::string windows_install_dir() const {
    return "C:\\users\\" + user_ + "\\AppData\\Local\\Programs\\Varnock";
  }

  test::ProcessOptions wine_options(std::vector<std::string> args) const {
    test::ProcessOptions options;
    options.args = std::move(args);
    options.env = {{"WINEPREFIX", prefix_},
                   {"WINEDEBUG", "-all"},
                   {"WINEDLLOVERRIDES", "mscoree,mshtml="},
                   {"DISPLAY", display_->display()}};
    options.working_dir = dir_.str();
    return options;
  }

  // Runs a Windows program to its end; its exit status, or nullopt on a time-out.
  std::optional<test::ExitStatus> run(std::vector<std::string> args) {
    test::Process wine("/usr/bin/wine", wine_options(std::move(args)));
    const auto status = wine.wait(120s);
    last_output_ = wine.stdout_text() + wine.stderr_text();
    return status;
  }

  // A value of the current user's registry as `reg query` prints it; nullopt when the key or the
  // value does not exist. Any other failure comes back as a text that equals no value.
  std::optional<std::string> registry_value(const std::string& key, const std::string& value) {
    const auto status = run({"reg", "query", key, "/v", value});
    if (status && status->exited && status->code == 1 &&
        last_output_.find("Unable to find the specified registry") != std::string::npos) {
      return std::nullopt;
    }
    const auto type = last_output_.find("REG_");
    if (!status || !status->success() || type == std::string::npos) {
      return "reg query failed: " + last_output_;
    }
    const auto start = last_output_.find_first_not_of(' ', last_output_.find(' ', type));
    const auto end = last_output_.find_first_of("\r\n", start);
    return last_output_.substr(start, end - start);
  }

  std::unique_ptr<test::Process> start_tray_stand_in(const std::vector<std::string>& flags) {
    std::vector<std::string> args = {wine_path(bin_dir_ + "/tray-window-stub.exe")};
    args.insert(args.end(), flags.begin(), flags.end());
    auto stub = std::make_unique<test::Process>("/usr/bin/wine", wine_options(args));
    EXPECT_TRUE(stub->wait_for_stdout("ready", 60s)) << stub->stdout_text() << stub->stderr_text();
    return stub;
  }

  void expect_program_files_installed() {
    for (const char* name : {"varnock.exe", "varnock-settings.exe", "varnock-agent.exe",
                             "varnock-forwarder.exe", "uninstall.exe"}) {
      EXPECT_EQ(test::read_file(join_path(install_dir(), name)).substr(0, 2), "MZ") << name;
    }
    // The guide as the build rendered it, with the pages and images it leads to.
    const std::string guide = test::read_file(install_dir() + "/user-guide.html");
    EXPECT_NE(guide.find("<img src=\"guide/windows-tray.png\""), std::string::npos);
    EXPECT_EQ(test::read_file(install_dir() + "/guide/windows-tray.png").substr(1, 3), "PNG");
    EXPECT_TRUE(fs::is_regular_file(install_dir() + "/guide/configuration.html"));
    EXPECT_FALSE(fs::exists(install_dir() + "/user-guide.txt"));
    EXPECT_TRUE(fs::is_regular_file(install_dir() + "/licenses/mingw-w64-runtime.txt"));
  }

  std::unique_ptr<test::XDisplay> display_;
  test::TempDir dir_;
  std::string bin_dir_;
  std::string installer_;
  std::string prefix_;
  std::string user_;
  std::string local_;
  std::string start_menu_;
  std::string last_output_;
};

TEST_F(WindowsInstallerUnderWine, SilentInstallUpgradeAndUninstallKeepTheConfiguration) {
  // A first install without start at sign-in.
  auto status = run({wine_path(installer_), "/S", "/NOAUTOSTART"});
  ASSERT_TRUE(status && status->success()) << last_output_;
  expect_program_files_installed();
  for (const auto& [link, target] : kStartMenuEntries) {
    EXPECT_NE(
        test::read_file(join_path(start_menu_, link)).find(windows_install_dir() + "\\" + target),
        std::string::npos)
        << link;
  }
  EXPECT_EQ(registry_value(kUninstallKey, "DisplayVersion"), VERSION);
  EXPECT_EQ(registry_value(kUninstallKey, "UninstallString"),
            "\"" + windows_install_dir() + "\\uninstall.exe\"");
  EXPECT_EQ(registry_value(kRunKey, "Varnock"), std::nullopt);

  // The user's settings and forward state, then an upgrade while Varnock runs: it is asked to
  // end and does so. The upgrade keeps the user's choice not to start at sign-in.
  const std::string config = "{\r\n  \"update_source\": \"disabled\"\r\n}\r\n";
  const std::string state = R"({"schema": 1, "entries": {}})";
  test::write_file(local_ + "/Varnock/config.json", config);
  test::write_file(local_ + "/Varnock/agent_logs/varnock_forwarded.json", state);
  auto orderly = start_tray_stand_in({"--message-only"});
  status = run({wine_path(installer_), "/S"});
  ASSERT_TRUE(status && status->success()) << last_output_;
  const auto orderly_end = orderly->wait(10s);
  ASSERT_TRUE(orderly_end.has_value()) << "the running copy was not ended";
  EXPECT_TRUE(orderly_end->success());
  expect_program_files_installed();
  EXPECT_EQ(registry_value(kRunKey, "Varnock"), std::nullopt);
  // The remembered folder comes back as it was written, without a final backslash.
  EXPECT_EQ(registry_value(kUninstallKey, "InstallLocation"), windows_install_dir());
  EXPECT_EQ(test::read_file(local_ + "/Varnock/config.json"), config);

  // Uninstall while a copy ignores the request to end: it is ended by force. The self-update's
  // backups go with the programs.
  for (const char* program :
       {"varnock", "varnock-agent", "varnock-forwarder", "varnock-settings"}) {
    test::write_file(install_dir() + "/" + program + ".exe.old", "MZ previous version");
  }
  auto stubborn = start_tray_stand_in({"--ignore-close"});
  status = run({wine_path(install_dir() + "/uninstall.exe"), "/S"});
  ASSERT_TRUE(status && status->success()) << last_output_;
  // The uninstaller runs on from a copy of itself in the temporary folder.
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(install_dir()); }, 60s))
      << "left behind: " << listing(install_dir());
  const auto forced_end = stubborn->wait(10s);
  ASSERT_TRUE(forced_end.has_value()) << "the running copy was not ended";
  EXPECT_FALSE(forced_end->success());
  for (const auto& entry : kStartMenuEntries) {
    EXPECT_FALSE(fs::exists(join_path(start_menu_, entry.first))) << entry.first;
  }
  EXPECT_EQ(registry_value(kRunKey, "Varnock"), std::nullopt);
  EXPECT_EQ(registry_value(kUninstallKey, "DisplayName"), std::nullopt);
  EXPECT_EQ(test::read_file(local_ + "/Varnock/config.json"), config);
  EXPECT_EQ(test::read_file(local_ + "/Varnock/agent_logs/varnock_forwarded.json"), state);

  // A script that reinstalls at once: the uninstaller's copy is still removing files when the
  // installer starts, and the installer waits for it instead of losing its new files to it.
  // A copy that ignores the request to end keeps the uninstaller at work for a while.
  status = run({wine_path(installer_), "/S", "/NOAUTOSTART"});
  ASSERT_TRUE(status && status->success()) << last_output_;
  auto slow = start_tray_stand_in({"--ignore-close"});
  status = run({wine_path(install_dir() + "/uninstall.exe"), "/S"});
  ASSERT_TRUE(status && status->success()) << last_output_;
  status = run({wine_path(installer_), "/S", "/NOAUTOSTART"});
  ASSERT_TRUE(status && status->success()) << last_output_;
  // The uninstaller waits 5 s for the copy before it ends it: the installer started meanwhile.
  const std::string setup_log = local_ + "/../../Temp/varnock-setup.log";
  EXPECT_NE(test::read_file(setup_log).find("Waiting for the uninstaller that is still running"),
            std::string::npos)
      << test::read_file(setup_log);
  EXPECT_TRUE(slow->wait(10s).has_value());
  std::this_thread::sleep_for(3s);  // what an uninstaller still at work would remove by now
  expect_program_files_installed();
  EXPECT_EQ(registry_value(kUninstallKey, "DisplayVersion"), VERSION);
}

// Roll-out by IT: /CONFIG=FILE is checked before anything is installed, and copied only where the
// user has no configuration yet. The choice to start at sign-in, once made, survives upgrades.
TEST_F(WindowsInstallerUnderWine, DeployedConfigurationAndAutostartChoice) {
  const std::string config = local_ + "/Varnock/config.json";
  // Wine's %TEMP% is the Temp folder of the user's profile.
  const std::string setup_log = local_ + "/../../Temp/varnock-setup.log";
  const std::string bad = dir_.sub("deploy") + "/bad config.json";
  // A value the agent cannot run with (one it runs with but Save refuses is only a warning).
  test::write_file(bad, "{\"api_interval\": \"five\", \"update_source\": \"disabled\"}");
  auto status = run({wine_path(installer_), "/S", "/CONFIG=" + wine_path(bad)});
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 2) << last_output_;
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_FALSE(fs::exists(config));
  EXPECT_NE(test::read_file(setup_log).find(
                "FAILED   settings: invalid whole number for api_interval: \"five\""),
            std::string::npos)
      << test::read_file(setup_log);
  EXPECT_NE(test::read_file(setup_log).find("cannot be used: nothing was installed."),
            std::string::npos)
      << test::read_file(setup_log);

  // An empty /CONFIG= is a mistake in the script, not a request for no configuration.
  status = run({wine_path(installer_), "/S", "/CONFIG="});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 2) << last_output_;
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_NE(test::read_file(setup_log).find("/CONFIG= names no file: nothing was installed."),
            std::string::npos)
      << test::read_file(setup_log);

  // A good one, in a folder whose name is not ASCII: installed and copied, with start at
  // sign-in as asked, and the setup log says so in UTF-8 throughout, the check's lines included.
  const std::string good = dir_.sub("d\u00e9ploiement \u6e2c\u8a66") + "/config.json";
  const std::string good_text = "{\"update_source\": \"disabled\", \"scan_interval\": 30}";
  test::write_file(good, good_text);
  status = run({wine_path(installer_), "/S", "/NOAUTOSTART", "/CONFIG=" + wine_path(good)});
  ASSERT_TRUE(status && status->success()) << last_output_;
  expect_program_files_installed();
  const std::string log = test::read_file(setup_log);
  EXPECT_NE(log.find("Checking the configuration " + wine_path(good) + ":\r\n"), std::string::npos)
      << log;
  // The default THORDATA folder is not there: a warning (check status 2), which the installer
  // accepts.
  EXPECT_NE(log.find("WARNING  THORDATA folder C:\\THORDATA: "), std::string::npos) << log;
  EXPECT_NE(log.find("All checks passed, with warnings.\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Configuration copied from " + wine_path(good) + ".\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find(std::string("Varnock ") + VERSION + " installed in "), std::string::npos)
      << log;
  EXPECT_EQ(test::read_file(config), good_text);
  EXPECT_EQ(registry_value(kRunKey, "Varnock"), std::nullopt);

  // The user's own configuration stays, and so does the unticked start at sign-in.
  test::write_file(good, "{\"update_source\": \"disabled\", \"scan_interval\": 45}");
  status = run({wine_path(installer_), "/S", "/CONFIG=" + wine_path(good)});
  ASSERT_TRUE(status && status->success()) << last_output_;
  EXPECT_EQ(test::read_file(config), good_text);
  EXPECT_EQ(registry_value(kRunKey, "Varnock"), std::nullopt);
  EXPECT_EQ(registry_value(kUninstallKey, "StartAtSignIn"), "0x0");
}

}  // namespace
}  // namespace varnock
