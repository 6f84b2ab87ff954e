#include "tray_probe.h"

#include <gtest/gtest.h>

#include <exception>
#include <utility>

#include "process.h"
#include "temp_dir.h"

namespace varnock::test {

nlohmann::ordered_json read_tray_probe(const std::string& path) {
  try {
    return nlohmann::ordered_json::parse(read_file(path));
  } catch (const std::exception&) {
    return nlohmann::ordered_json::object();
  }
}

bool wait_for_icon_status(const std::string& path, const std::string& status,
                          std::chrono::duration<double> timeout, nlohmann::ordered_json* last) {
  nlohmann::ordered_json probe;
  const bool reached = wait_until(
      [&] {
        probe = read_tray_probe(path);
        return probe.value("icon_status", "") == status;
      },
      timeout);
  if (last) *last = std::move(probe);
  return reached;
}

void expect_running_icon(nlohmann::ordered_json probe) {
  EXPECT_EQ(probe["icon"], true);
  ASSERT_GE(probe["tooltips"].size(), 2u) << probe.dump(2);
  EXPECT_EQ(probe["tooltips"][0], "Varnock \u2014 Starting...");
  EXPECT_EQ(probe["tooltip"].get<std::string>().rfind(
                "Varnock \u2014 Running \u2014 API OK | 1 unit(s) | scan ", 0),
            0u)
      << probe["tooltip"];
  ASSERT_EQ(probe["menu"].size(), 8u) << probe.dump(2);  // separators carry no text
  EXPECT_EQ(probe["menu"][0], "Varnock v0.4.1");
  EXPECT_EQ(probe["menu"][2], "Settings...");
  EXPECT_EQ(probe["menu"][3], "Open Log Folder");
  EXPECT_EQ(probe["menu"][4], "Check for Updates");
  EXPECT_EQ(probe["menu"][5], "Save diagnostics...");
  EXPECT_EQ(probe["menu"][6], "Help");
  EXPECT_EQ(probe["menu"][7], "Exit");
}

}  // namespace varnock::test
