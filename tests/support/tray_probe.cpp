#include "tray_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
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
        // value() with a default treats a probe lacking the key, the empty object included, as not
        // yet at `status`.
        return probe.value("icon_status", "") == status;
      },
      timeout);
  // The probe is handed back whether or not the status was reached, so a failure message can show
  // it.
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

RecordingOpener::RecordingOpener(const std::string& folder_path)
    : folder(folder_path), record(folder_path + "/opened.txt") {
  const std::string opener = folder + "/xdg-open";
  // The record path is single-quoted in the script; printf with %s writes the first argument
  // verbatim and then a line break.
  write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n");
  // owner_all replaces the whole mode, leaving the script runnable by its owner only.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
}

std::string RecordingOpener::path_env() const {
  const char* path = std::getenv("PATH");
  // Putting the folder first makes this xdg-open shadow any system one; without PATH set, a
  // minimal default follows.
  return folder + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

std::string RecordingOpener::opened() const {
  return std::filesystem::exists(record) ? read_file(record) : std::string();
}

}  // namespace varnock::test
