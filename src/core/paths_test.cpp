/*
 * Checks path choices under controlled environment variables. EnvGuard sets and unsets them for
 * the length of one test. The tests cover which base folder wins, each reader's last resort, and
 * the string-level path helpers.
 */
#include "core/paths.h"

#include <gtest/gtest.h>

#include "env_guard.h"
#include "platform/platform.h"

namespace varnock {
namespace {

TEST(Paths, BaseFolderOrder) {
  test::EnvGuard env;
  env.set("LOCALAPPDATA", "/l");
  env.set("APPDATA", "/a");
  EXPECT_EQ(config_file(ConfigReader::Agent), "/l/Varnock/config.json");
  EXPECT_EQ(default_log_file(), "/l/Varnock/agent_logs/varnock.log");
  EXPECT_EQ(updater_log_file(), "/l/Varnock/agent_logs/varnock.log");
  // An empty LOCALAPPDATA counts as missing, so APPDATA takes over.
  env.set("LOCALAPPDATA", "");
  EXPECT_EQ(config_folder(ConfigReader::Tray), "/a/Varnock");
  env.unset("APPDATA");
  // With neither variable set, XDG_DATA_HOME stands in; without that, HOME/.local/share does.
  env.set("XDG_DATA_HOME", "/x");
  EXPECT_EQ(config_folder(ConfigReader::Updater), "/x/Varnock");
  env.unset("XDG_DATA_HOME");
  env.set("HOME", "/home/op");
  EXPECT_EQ(config_folder(ConfigReader::Agent), "/home/op/.local/share/Varnock");
}

TEST(Paths, LastResortsDifferByReader) {
  test::EnvGuard env;
  for (const char* v : {"LOCALAPPDATA", "APPDATA", "XDG_DATA_HOME", "HOME", "XDG_CONFIG_HOME"}) {
    env.unset(v);
  }
  // With every variable unset, the agent and updater fall back to a relative folder, the tray to
  // one beside its executable, and the default log to the root folder.
  EXPECT_EQ(config_file(ConfigReader::Agent), "Varnock/config.json");
  EXPECT_EQ(config_file(ConfigReader::Updater), "Varnock/config.json");
  EXPECT_EQ(config_file(ConfigReader::Tray),
            folder_part(platform::executable_path()) + "/Varnock/config.json");
  EXPECT_EQ(default_log_file(), "/Varnock/agent_logs/varnock.log");
  EXPECT_EQ(updater_log_file(), "Varnock/agent_logs/varnock.log");
}

TEST(Paths, Components) {
  EXPECT_EQ(folder_part("/a/b/c.log"), "/a/b");
  EXPECT_EQ(folder_part("c.log"), "");
  EXPECT_EQ(final_component("/a/b/c.log"), "c.log");
  EXPECT_EQ(final_component("c.log"), "c.log");
  EXPECT_EQ(join_path("", "x"), "x");
  EXPECT_EQ(join_path("/a", "M\xc3\xbcller"), "/a/M\xc3\xbcller");
  // Only where '/' is the sole separator. These cases pin join_path: a trailing slash is not
  // doubled, "." is kept, and an absolute b replaces a. An empty b takes the filesystem join and
  // gains a trailing slash.
  if (!platform::is_path_separator('\\')) {
    EXPECT_EQ(join_path("/a/", "b"), "/a/b");
    EXPECT_EQ(join_path("/", "b"), "/b");
    EXPECT_EQ(join_path("a/.", "b"), "a/./b");
    EXPECT_EQ(join_path("/a", "/b"), "/b");
    EXPECT_EQ(join_path("/a", ""), "/a/");
  }
}

}  // namespace
}  // namespace varnock
