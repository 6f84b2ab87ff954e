/*
 * Tests run run_icon_updater against a view that records each menu and image hand-off as a string,
 * and check the order of those hand-offs against the before_first_cycle and after_cycle steps. A
 * last test checks the JSON document that write_tray_probe writes. LoopFixture's fields supply the
 * pointers an IconLoop takes, with a 1 ms interval.
 */
#include "tray/icon_updater.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using std::chrono::milliseconds;

// What the loop handed to a view, in order.
struct Recorded {
  std::vector<std::string> calls;
  std::vector<std::string> tooltips;
};

// has_icon is read through a reference, so a test can change it later. Each menu hand-off records
// only its entry count. Each image hand-off records the status and image.size and keeps the
// tooltip.
IconView recording_view(Recorded& r, const bool& has_icon) {
  IconView view;
  view.has_icon = [&has_icon] { return has_icon; };
  view.apply_menu = [&r](std::vector<MenuEntry> menu) {
    r.calls.push_back("menu:" + std::to_string(menu.size()));
  };
  view.apply_image = [&r](IconImage image, std::string tooltip, std::string status) {
    r.calls.push_back("image:" + status + ":" + std::to_string(image.size));
    r.tooltips.push_back(tooltip);
  };
  return view;
}

struct LoopFixture {
  StatusRecord state;
  IconRefresh refresh;
  std::mutex menu_lock;
  StopSignal app_stop;
  // Each call makes a new IconLoop that points at the fixture's members, so the fixture must
  // outlive the loop's run.
  IconLoop loop() { return IconLoop{&state, &refresh, &menu_lock, &app_stop, milliseconds(1)}; }
};

TEST(IconUpdater, MenuEveryCycleImageOnChangeAndUpdateStepsAfterTheIconWork) {
  LoopFixture f;
  f.state.set("status", "running");
  f.state.set("api_status", "ok");
  Recorded r;
  bool has_icon = true;
  int cycles = 0;
  RefreshSteps steps;
  steps.before_first_cycle = [&] { r.calls.push_back("before"); };
  steps.after_cycle = [&] {
    r.calls.push_back("after");
    // The agent loop fails during the second cycle; the fourth ends the loop as an update does.
    if (++cycles == 2) f.state.set("status", "error");
    return cycles < 4;
  };
  run_icon_updater(f.loop(), recording_view(r, has_icon), steps);
  // Trace of cycles 1 to 4: a menu is applied every cycle. An image is applied in cycle 1 (status
  // ok) and in cycle 3, after cycle 2's after_cycle set status to error. after_cycle returns false
  // on its fourth call, which ends the loop.
  const std::vector<std::string> expected = {"before",  "menu:11", "image:ok:64", "after",
                                             "menu:11", "after",   "menu:11",     "image:error:64",
                                             "after",   "menu:11", "after"};
  EXPECT_EQ(r.calls, expected);
  ASSERT_EQ(r.tooltips.size(), 2u);
  // Index 1 holds the tooltip from the second image hand-off, the one made after the status became
  // error.
  EXPECT_EQ(r.tooltips[1], "Varnock \u2014 Error \u2014 unknown");
}

TEST(IconUpdater, WithoutIconOnlyTheUpdateStepsRunAndTheStopSignalEndsTheLoop) {
  LoopFixture f;
  Recorded r;
  bool has_icon = false;
  int cycles = 0;
  RefreshSteps steps;
  steps.after_cycle = [&] {
    if (++cycles == 3) f.app_stop.set();
    return true;
  };
  // after_cycle always returns true here, so only the stop signal set on its third call can end
  // the loop.
  run_icon_updater(f.loop(), recording_view(r, has_icon), steps);
  EXPECT_EQ(cycles, 3);
  EXPECT_TRUE(r.calls.empty());
}

TEST(TrayProbe, ReplacesTheFileWithTheDocumentReadersExpect) {
  test::TempDir dir;
  const std::string path = dir.sub("probe.json");
  test::write_file(path, "old, not JSON");
  TrayProbe probe;
  probe.icon = true;
  probe.icon_geometry = std::array<int, 4>{10, 20, 16, 16};
  probe.icon_status = "ok";
  probe.tooltip = "Varnock \u2014 Running";
  probe.tooltips = {kStartingTooltip, probe.tooltip};
  probe.menu = menu_texts(build_menu(StatusRecord{}));
  // The file first holds text that is not JSON, so the parse below succeeds only if this write
  // replaced the whole file. The check for the absent ".tmp" file shows that nothing is left
  // beside it.
  write_tray_probe(path, probe);
  const auto doc = nlohmann::json::parse(test::read_file(path));
  EXPECT_EQ(doc["icon"], true);
  EXPECT_EQ(doc["icon_geometry"], nlohmann::json::array({10, 20, 16, 16}));
  EXPECT_EQ(doc["tray_host_missing_logged"], false);
  EXPECT_EQ(doc["icon_status"], "ok");
  EXPECT_EQ(doc["tooltips"][0], kStartingTooltip);
  // Separators carry no text: eight of the eleven entries.
  ASSERT_EQ(doc["menu"].size(), 8u);
  EXPECT_EQ(doc["menu"][1], "Starting...");
  EXPECT_EQ(doc["menu"][7], "Exit");
  EXPECT_FALSE(std::filesystem::exists(utf8_path(path + ".tmp")));

  // An empty geometry must come out as null in the rewritten document, not as the earlier array.
  probe.icon_geometry.reset();
  write_tray_probe(path, probe);
  EXPECT_TRUE(nlohmann::json::parse(test::read_file(path))["icon_geometry"].is_null());
}

}  // namespace
}  // namespace varnock
