/*
 * Tests ensure_config's choice between wizard and cancel message, and log_target's fallback to the
 * default log.
 */
#include "tray/tray_start.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "temp_dir.h"

namespace varnock {
namespace {

TEST(EnsureConfig, WizardOnlyWithoutAFileAndTheMessageOnlyAfterCancel) {
  test::TempDir dir;
  const std::string config = dir.sub("Varnock/config.json");
  int wizards = 0;
  int messages = 0;
  // Makes a wizard callback that counts calls, checks that it got the config path, and returns the
  // given save result.
  const auto wizard_saving = [&](bool saves) {
    return [&, saves](const std::string& path) {
      ++wizards;
      EXPECT_EQ(path, config);
      return saves;
    };
  };
  const auto message = [&] { ++messages; };

  // There is no file yet, so the wizard runs and declines, and the cancel message shows once.
  EXPECT_FALSE(ensure_config(config, wizard_saving(false), message));
  EXPECT_EQ(wizards, 1);
  EXPECT_EQ(messages, 1);

  // A wizard that saves returns true with no message, even though no file is written.
  EXPECT_TRUE(ensure_config(config, wizard_saving(true), message));
  EXPECT_EQ(wizards, 2);
  EXPECT_EQ(messages, 1);

  // Any file at all skips the wizard, even one that will not load: the loop reports that one.
  test::write_file(config, "not json");
  EXPECT_TRUE(ensure_config(config, wizard_saving(false), message));
  EXPECT_EQ(wizards, 2);
  EXPECT_EQ(messages, 1);
}

TEST(LogTarget, ConfiguredLogElseTheDefault) {
  test::TempDir dir;
  const std::string config = dir.sub("config.json");
  const LogTarget missing = log_target(config);
  EXPECT_EQ(missing.path, default_log_file());
  EXPECT_TRUE(missing.enabled);

  // read_boolean reads "no" as false.
  test::write_file(config, R"({"log_file": "/srv/logs/agent.log", "enable_logging": "no"})");
  const LogTarget set = log_target(config);
  EXPECT_EQ(set.path, "/srv/logs/agent.log");
  EXPECT_FALSE(set.enabled);

  // A number for log_file makes read_text throw, so the whole target reverts to the default.
  test::write_file(config, R"({"log_file": 5})");
  EXPECT_EQ(log_target(config).path, default_log_file());
}

}  // namespace
}  // namespace varnock
