#include "tray/tray_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/times.h"
#include "fake_clock.h"
#include "temp_dir.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;
using std::chrono::seconds;

// A record as the agent loop leaves it after a cycle, scanned `scan_age` before the clock's now.
void fill_running(StatusRecord& s, const Clock& clock, seconds scan_age) {
  s.set("status", "running");
  s.set("units", ordered_json::array({{{"uid", "UM1"}}, {{"uid", "UM2"}}}));
  s.set("last_scan", format_local_iso(to_local(clock.now() - scan_age)));
  s.set("last_error", nullptr);
}

TEST(TrayStatus, FirstMatchingRuleDecides) {
  struct Case {
    std::optional<std::string> status, api, qmr;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"error", "fail", "fail", "error"},
      {"starting", "fail", "ok", "starting"},
      {std::nullopt, "ok", "ok", "starting"},  // no status yet
      {"running", "fail", "ok", "missing"},
      {"running", "fail", "disabled", "missing"},
      {"running", "ok", "fail", "pending"},
      {"running", "disabled", "ok", "pending"},
      {"running", std::nullopt, std::nullopt, "pending"},  // heartbeat not reported yet
      {"running", "ok", "ready", "ok"},
      {"running", "ok", "ok", "ok"},
      {"running", "ok", "disabled", "ok"},
      {"running", "ok", std::nullopt, "ok"},
  };
  for (const Case& c : cases) {
    StatusRecord s;
    if (c.status) s.set("status", *c.status);
    if (c.api) s.set("api_status", *c.api);
    if (c.qmr) s.set("qmr_status", *c.qmr);
    EXPECT_EQ(tray_status(s), c.expected)
        << c.status.value_or("-") << " " << c.api.value_or("-") << " " << c.qmr.value_or("-");
  }
}

TEST(StatusText, ScanAgesInSecondsThenWholeMinutes) {
  test::FakeClock clock;
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "0s ago"}, {59, "59s ago"}, {60, "1m ago"}, {119, "1m ago"}, {7200, "120m ago"}};
  for (const auto& [age, text] : cases) {
    StatusRecord s;
    fill_running(s, clock, seconds(age));
    EXPECT_EQ(status_text(s, clock), "Running \u2014 API off | 2 unit(s) | scan " + text) << age;
  }
  // Fractions are dropped, not rounded; a scan stamped after now (clock skew) reads as just now.
  StatusRecord s;
  fill_running(s, clock, seconds(0));
  s.set("last_scan", format_local_iso(to_local(clock.now() - std::chrono::milliseconds(59999))));
  EXPECT_EQ(status_text(s, clock), "Running \u2014 API off | 2 unit(s) | scan 59s ago");
  s.set("last_scan", format_local_iso(to_local(clock.now() + seconds(30))));
  EXPECT_EQ(status_text(s, clock), "Running \u2014 API off | 2 unit(s) | scan 0s ago");
}

TEST(StatusText, ApiWordsAndMissingValues) {
  test::FakeClock clock;
  StatusRecord s;
  s.set("status", "running");
  EXPECT_EQ(status_text(s, clock), "Running \u2014 API off | 0 unit(s) | scan never");
  s.set("api_status", "ok");
  EXPECT_EQ(status_text(s, clock), "Running \u2014 API OK | 0 unit(s) | scan never");
  s.set("api_status", "fail");
  EXPECT_EQ(status_text(s, clock), "Running \u2014 API FAIL | 0 unit(s) | scan never");
  s.set("api_status", "disabled");
  s.set("last_scan", nullptr);
  EXPECT_EQ(status_text(s, clock), "Running \u2014 API off | 0 unit(s) | scan never");
  // The update's state, while it has one, on a line of its own.
  s.set(kUpdateStateKey,
        {{"state", "fail"},
         {"reason", "Swap failed: varnock-settings is in use; next attempt after 13:05"}});
  EXPECT_EQ(status_text(s, clock),
            "Running \u2014 API off | 0 unit(s) | scan never\nSwap failed: varnock-settings is in "
            "use; next attempt after 13:05");
}

TEST(StatusText, ErrorAndStartingAreOneLine) {
  test::FakeClock clock;
  StatusRecord s;
  EXPECT_EQ(status_text(s, clock), "Starting...");
  s.set("qmr_status", "ok");
  s.set("status", "starting");
  EXPECT_EQ(status_text(s, clock), "Starting...");
  s.set("status", "error");
  s.set("last_error", "Config load failed: boom");
  EXPECT_EQ(status_text(s, clock), "Error \u2014 Config load failed: boom");
  for (const ordered_json& empty : {ordered_json(""), ordered_json(nullptr)}) {
    s.set("last_error", empty);
    EXPECT_EQ(status_text(s, clock), "Error \u2014 unknown");
  }
}

TEST(StatusText, SecondLineOnlyForActiveForwarding) {
  test::FakeClock clock;
  StatusRecord s;
  fill_running(s, clock, seconds(5));
  s.set("api_status", "ok");
  const std::string first = "Running \u2014 API OK | 2 unit(s) | scan 5s ago";

  s.set("qmr_status", "ready");  // set up, no pass yet
  s.set("last_forward", nullptr);
  s.set("last_forward_counts", nullptr);
  EXPECT_EQ(status_text(s, clock), first + "\nQMR READY | 0 fwd, 0 err | last pending");

  s.set("qmr_status", "ok");
  s.set("last_forward", format_local_iso(to_local(clock.now() - seconds(150))));
  s.set("last_forward_counts", {{"scanned", 9}, {"forwarded", 3}, {"errors", 1}});
  EXPECT_EQ(status_text(s, clock), first + "\nQMR OK | 3 fwd, 1 err | last 2m ago");

  s.set("qmr_status", "fail");
  s.set("last_forward_counts", ordered_json::object());
  EXPECT_EQ(status_text(s, clock), first + "\nQMR FAIL | 0 fwd, 0 err | last 2m ago");

  for (const char* off : {"disabled", "something else"}) {
    s.set("qmr_status", off);
    EXPECT_EQ(status_text(s, clock), first) << off;
  }
}

TEST(Menu, ElevenEntriesWithLiveStatusLine) {
  test::FakeClock clock;
  StatusRecord s;
  fill_running(s, clock, seconds(12));
  const std::vector<MenuEntry> menu = build_menu(s, clock);
  ASSERT_EQ(menu.size(), 11u);
  EXPECT_EQ(menu[0], (MenuEntry{.text = std::string("Varnock v") + VERSION}));
  EXPECT_EQ(menu[2], (MenuEntry{.text = status_text(s, clock)}));
  EXPECT_EQ(
      menu[4],
      (MenuEntry{.text = "Settings...", .enabled = true, .action = MenuAction::OpenSettings}));
  EXPECT_EQ(
      menu[5],
      (MenuEntry{.text = "Open Log Folder", .enabled = true, .action = MenuAction::OpenLogs}));
  EXPECT_EQ(menu[6], (MenuEntry{.text = "Check for Updates",
                                .enabled = true,
                                .action = MenuAction::CheckForUpdates}));
  EXPECT_EQ(menu[7], (MenuEntry{.text = "Save diagnostics...",
                                .enabled = true,
                                .action = MenuAction::SaveDiagnostics}));
  EXPECT_EQ(menu[8], (MenuEntry{.text = "Help", .enabled = true, .action = MenuAction::OpenHelp}));
  EXPECT_EQ(menu[10], (MenuEntry{.text = "Exit", .enabled = true, .action = MenuAction::Exit}));
  for (size_t i : {1u, 3u, 9u}) EXPECT_TRUE(menu[i].separator) << i;
}

// A history held since a damaged forward state was found: yellow while forwarding goes on, the
// reason in the text, and the decision in the menu until the agent sees it taken.
TEST(Menu, AHeldHistoryIsYellowWithItsReasonAndTheActionThatSendsIt) {
  test::FakeClock clock;
  StatusRecord s;
  fill_running(s, clock, seconds(12));
  s.set("api_status", "ok");
  s.set("qmr_status", "ok");
  EXPECT_EQ(tray_status(s), "ok");
  s.set(kHistoryHeldKey, "forward state s.json was damaged");
  EXPECT_EQ(tray_status(s), "pending");
  EXPECT_NE(
      status_text(s, clock).find("\nQMR HISTORY HELD \u2014 forward state s.json was damaged"),
      std::string::npos)
      << status_text(s, clock);
  const std::vector<MenuEntry> menu = build_menu(s, clock);
  ASSERT_EQ(menu.size(), 12u);
  EXPECT_EQ(menu[4], (MenuEntry{.text = "Send Held History",
                                .enabled = true,
                                .action = MenuAction::SendHeldHistory}));
  EXPECT_EQ(menu[5].text, "Settings...");
  s.set(kHistoryHeldKey, nullptr);
  EXPECT_EQ(build_menu(s, clock).size(), 11u);
  EXPECT_EQ(tray_status(s), "ok");
}

TEST(Icon, TransparentCornersOpaqueCircleBoundedBySixAndFiftyEight) {
  const IconImage icon = make_icon("ok");
  ASSERT_EQ(icon.size, kIconSize);
  ASSERT_EQ(icon.rgba.size(), 64u * 64u * 4u);
  const std::array<uint8_t, 4> clear{0, 0, 0, 0};
  const std::array<uint8_t, 4> green{60, 200, 80, 255};
  for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}, {8, 8}, {57, 57}}) {
    EXPECT_EQ(icon.pixel(x, y), clear) << x << "," << y;
  }
  EXPECT_EQ(icon.pixel(32, 32), green);
  // The circle touches its bounding square at the middle of each side, and goes no further.
  for (auto [x, y] : {std::pair{6, 32}, {58, 32}, {32, 6}, {32, 58}}) {
    EXPECT_EQ(icon.pixel(x, y), green) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{5, 32}, {59, 32}, {32, 5}, {32, 59}}) {
    EXPECT_EQ(icon.pixel(x, y), clear) << x << "," << y;
  }
  // Every pixel is either fully clear or the opaque colour: no outline, no blending.
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 64; ++x) {
      const auto p = icon.pixel(x, y);
      ASSERT_TRUE(p == clear || p == green) << x << "," << y;
    }
  }
}

TEST(Icon, EachStatusItsColourAndUnknownGrey) {
  for (const IconColour& entry : kColors) {
    const Rgb c = entry.colour;
    EXPECT_EQ(make_icon(entry.status).pixel(32, 32),
              (std::array<uint8_t, 4>{c.red, c.green, c.blue, 255}))
        << entry.status;
  }
  const std::array<uint8_t, 4> grey{120, 120, 120, 255};
  EXPECT_EQ(make_icon("updating").pixel(32, 32), grey);
  EXPECT_EQ(make_icon("").pixel(32, 32), grey);
}

TEST(OpenLogs, FolderThenParentThenProgramFolder) {
  test::TempDir dir;
  const std::string program = dir.sub("program");
  const std::string logs = dir.sub("data/agent_logs");
  std::filesystem::create_directories(program);
  std::filesystem::create_directories(logs);
  StatusRecord s;
  EXPECT_EQ(log_folder_choice(s, program), program);  // no log_dir yet
  s.set("log_dir", nullptr);
  EXPECT_EQ(log_folder_choice(s, program), program);
  s.set("log_dir", "");
  EXPECT_EQ(log_folder_choice(s, program), program);
  s.set("log_dir", logs);
  EXPECT_EQ(log_folder_choice(s, program), logs);
  std::filesystem::remove(logs);
  EXPECT_EQ(log_folder_choice(s, program), dir.sub("data"));
  s.set("log_dir", logs + "/");
  EXPECT_EQ(log_folder_choice(s, program), dir.sub("data"));
  s.set("log_dir", dir.sub("gone/agent_logs"));
  EXPECT_EQ(log_folder_choice(s, program), program);
  // A file where the folder should be is not a folder to open.
  test::write_file(dir.sub("data/file"), "x");
  s.set("log_dir", dir.sub("data/file"));
  EXPECT_EQ(log_folder_choice(s, program), dir.sub("data"));
}

TEST(IconRefresh, MenuEveryCycleImageAndTooltipWhenStatusOrTextChanges) {
  test::FakeClock clock;
  StatusRecord s;
  IconRefresh refresh;

  IconRefresh::Cycle first = refresh.next(s, clock);  // the first cycle always applies
  EXPECT_EQ(first.icon_status, "starting");
  ASSERT_TRUE(first.image && first.tooltip);
  EXPECT_EQ(*first.tooltip, "Varnock \u2014 Starting...");

  fill_running(s, clock, seconds(0));
  s.set("api_status", "ok");
  const IconRefresh::Cycle turned_ok = refresh.next(s, clock);
  ASSERT_TRUE(turned_ok.image && turned_ok.tooltip);
  EXPECT_EQ(turned_ok.image->pixel(32, 32), (std::array<uint8_t, 4>{60, 200, 80, 255}));
  EXPECT_EQ(*turned_ok.tooltip, "Varnock \u2014 Running \u2014 API OK | 2 unit(s) | scan 0s ago");

  // Nothing new: nothing to draw but the menu.
  const IconRefresh::Cycle same = refresh.next(s, clock);
  EXPECT_FALSE(same.image);
  EXPECT_FALSE(same.tooltip);
  EXPECT_EQ(same.menu[2].text, "Running \u2014 API OK | 2 unit(s) | scan 0s ago");

  // An hour on without a change of colour: tooltip and menu both follow the status text.
  clock.advance(std::chrono::hours(1));
  const IconRefresh::Cycle later = refresh.next(s, clock);
  ASSERT_TRUE(later.tooltip);
  EXPECT_EQ(*later.tooltip, "Varnock \u2014 Running \u2014 API OK | 2 unit(s) | scan 60m ago");
  EXPECT_EQ(later.menu[2].text, "Running \u2014 API OK | 2 unit(s) | scan 60m ago");
  EXPECT_EQ(later.icon_status, "ok");

  // Events went out while the colour stayed: the tooltip says so at once.
  s.set("qmr_status", "ok");
  s.set("last_forward_counts", ordered_json{{"forwarded", 2}, {"errors", 0}});
  s.set("last_forward", format_local_iso(to_local(clock.now())));
  const IconRefresh::Cycle forwarded = refresh.next(s, clock);
  ASSERT_TRUE(forwarded.tooltip);
  EXPECT_EQ(*forwarded.tooltip,
            "Varnock \u2014 Running \u2014 API OK | 2 unit(s) | scan 60m ago\n"
            "QMR OK | 2 fwd, 0 err | last 0s ago");

  // Two lines of status text make a two-line tooltip.
  s.set("last_forward_counts", nullptr);
  s.set("last_forward", nullptr);
  s.set("api_status", "fail");
  s.set("qmr_status", "ready");
  const IconRefresh::Cycle failed = refresh.next(s, clock);
  ASSERT_TRUE(failed.tooltip);
  EXPECT_EQ(*failed.tooltip,
            "Varnock \u2014 Running \u2014 API FAIL | 2 unit(s) | scan 60m ago\n"
            "QMR READY | 0 fwd, 0 err | last pending");

  refresh.forget();  // something else drew the icon: redraw even though nothing changed
  EXPECT_TRUE(refresh.next(s, clock).image);
}

// A changed configuration that does not load: the loop runs on, the icon says what is wrong.
TEST(TrayStatus, AConfigurationThatDoesNotLoadIsAnErrorWhileTheLoopRuns) {
  test::FakeClock clock;
  StatusRecord s;
  fill_running(s, clock, seconds(5));
  s.set("api_status", "ok");
  s.set(kConfigErrorKey, "Config load failed: invalid JSON in 'config.json'");
  EXPECT_EQ(tray_status(s), "error");
  EXPECT_EQ(status_text(s, clock),
            "Error \u2014 Config load failed: invalid JSON in 'config.json'\n"
            "Still running with the settings loaded before");
  s.set(kConfigErrorKey, nullptr);
  EXPECT_EQ(tray_status(s), "ok");
}

// The states that keep the icon from green beyond the basic rules: each colour with its reason in
// the status text.
TEST(TrayStatus, MissingFolderAndForwardingReasonsAreYellowWithTheirReason) {
  test::FakeClock clock;
  struct Case {
    std::string api;
    ordered_json missing_root, qmr, reason;
    std::string icon;
    std::string text;
  };
  const std::string head = "Running \u2014 API OK | 2 unit(s) | scan 5s ago";
  const std::vector<Case> cases = {
      {"ok", "D:\\THORDATA", "disabled", nullptr, "pending",
       head + "\nTHORDATA folder not found: D:\\THORDATA"},
      {"fail", "D:\\THORDATA", "disabled", nullptr, "missing",
       "Running \u2014 API FAIL | 2 unit(s) | scan 5s ago\nTHORDATA folder not found: "
       "D:\\THORDATA"},
      {"ok", nullptr, "fail", "forwarding is on but no QMR server address is set", "pending",
       head + "\nQMR FAIL \u2014 forwarding is on but no QMR server address is set"},
      {"ok", nullptr, "fail", "server unreachable: Couldn't connect to server", "pending",
       head + "\nQMR FAIL \u2014 server unreachable: Couldn't connect to server"},
      {"ok", nullptr, "ok", nullptr, "ok", head + "\nQMR OK | 0 fwd, 0 err | last pending"},
      // Green means verified: a server that answers but not as an import server is yellow.
      {"ok", nullptr, "unverified",
       "the server answers 404 on /health and may not be an import server", "pending",
       head + "\nQMR UNVERIFIED \u2014 the server answers 404 on /health and may not be an "
              "import server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StatusRecord s;
    fill_running(s, clock, seconds(5));
    s.set("api_status", c.api);
    s.set(kThordataMissingKey, c.missing_root);
    s.set("qmr_status", c.qmr);
    s.set(kQmrReasonKey, c.reason);
    EXPECT_EQ(tray_status(s), c.icon);
    EXPECT_EQ(status_text(s, clock), c.text);
  }
}

// The clock, the log and the free space: warnings that turn the icon yellow while heartbeats
// work, each with its line, in the words the heartbeat's "agent" member uses.
TEST(TrayStatus, ClockLogAndDiskWarningsAreYellowWithTheirLines) {
  test::FakeClock clock;
  StatusRecord s;
  fill_running(s, clock, seconds(5));
  s.set("api_status", "ok");
  s.set(kCfgKey, ordered_json::object());
  s.set(kDiskSpaceKey, {{"free_bytes", 500ull << 20}, {"path", "C:\\logs"}});
  EXPECT_EQ(tray_status(s), "ok");
  s.set(kClockOffsetKey, {{"seconds", 2 * 86400 + 60}, {"server", "backend"}});
  s.set(kLogProblemKey, "the folder Q:\\nowhere cannot be created: no such drive");
  s.set(kDiskSpaceKey, {{"free_bytes", 50ull << 20}, {"path", "C:\\logs"}});
  EXPECT_EQ(tray_status(s), "pending");
  EXPECT_EQ(status_text(s, clock),
            "Running \u2014 API OK | 2 unit(s) | scan 5s ago"
            "\nLog \u2014 the folder Q:\\nowhere cannot be created: no such drive"
            "\nClock \u2014 the clock is 2 d 0 h ahead of the backend"
            "\nDisk \u2014 only 50 MiB free where C:\\logs lies");
  // A clock within five minutes is no warning, also behind.
  s.set(kClockOffsetKey, {{"seconds", -299}, {"server", "backend"}});
  s.set(kLogProblemKey, nullptr);
  s.set(kDiskSpaceKey, nullptr);
  EXPECT_EQ(tray_status(s), "ok");
}

// A long reason fits the Windows tooltip and the menu; the menu then offers the whole text.
TEST(StatusText, LongReasonsAreShortenedWithTheWholeTextOneClickAway) {
  test::FakeClock clock;
  StatusRecord s;
  fill_running(s, clock, seconds(5));
  s.set("api_status", "ok");
  EXPECT_EQ(build_menu(s, clock).size(), 11u);
  const std::string reason =
      "Config load failed: invalid JSON in 'C:\\Users\\ops\\AppData\\Local\\Varnock\\config.json': "
      "parse error at line 4, column 11: syntax error while parsing object - unexpected string "
      "literal; expected '}'";
  s.set(kConfigErrorKey, reason);
  const std::string text = status_text(s, clock);
  const std::string tip = tooltip_for(text);
  EXPECT_LE(utf8_to_code_points(tip).size(), kTooltipChars) << tip;
  EXPECT_EQ(tip.rfind("Varnock \u2014 Error \u2014 Config load failed: invalid JSON in ", 0), 0u);
  EXPECT_NE(tip.find("\u2026\nStill running with the settings loaded before"), std::string::npos)
      << tip;

  const auto menu = build_menu(s, clock);
  ASSERT_EQ(menu.size(), 12u);
  for (const std::string& line : {menu[2].text.substr(0, menu[2].text.find('\n')),
                                  menu[2].text.substr(menu[2].text.find('\n') + 1)}) {
    EXPECT_LE(utf8_to_code_points(line).size(), kMenuLineChars) << line;
  }
  EXPECT_EQ(menu[3], (MenuEntry{false, "Show details...", true, MenuAction::ShowDetails}));
  EXPECT_EQ(menu[4].separator, true);

  // Short texts stay whole.
  EXPECT_EQ(tooltip_for("Starting..."), "Varnock \u2014 Starting...");
  EXPECT_EQ(cut_lines("abc\ndefgh", 4), "abc\ndef\u2026");
}

// The reason leads the tooltip, and a long path in it is shortened in the middle, so what went
// wrong ("Is a directory") shows within the Windows limit; the whole text stays in the details.
TEST(Tooltip, TheReasonComesFirstWithLongPathsShortenedInTheMiddle) {
  test::FakeClock clock;
  StatusRecord s;
  fill_running(s, clock, seconds(5));
  s.set("api_status", "ok");
  s.set("qmr_status", "ok");
  struct Case {
    const char* name;
    std::string paused;
    std::string shown;  // what the tooltip begins with after "Varnock — "
    bool running_line;  // whether the running line still fits after the reason
  };
  const std::string win =
      "C:\\Users\\operator.fieldstation\\AppData\\Local\\Varnock\\agent_logs\\"
      "varnock_forwarded.json";
  const std::string posix =
      "/home/operator.fieldstation/.local/share/Varnock/agent_logs/"
      "varnock_forwarded.json";
  const Case cases[] = {
      {"Windows path", "forward state " + win + " cannot be read: Is a directory: '" + win + "'",
       "QMR PAUSED \u2014 forward state C:\\Users\\\u2026\\varnock_forwarded.json cannot be read: "
       "Is a directory",
       false},
      {"POSIX path", "forward state " + posix + " cannot be read: Is a directory",
       "QMR PAUSED \u2014 forward state /home/\u2026/varnock_forwarded.json cannot be read: Is a "
       "directory",
       false},
      {"short path, room for both", "forward state /v/f.json cannot be read: Is a directory",
       "QMR PAUSED \u2014 forward state /v/f.json cannot be read: Is a directory\nRunning \u2014 "
       "API OK",
       true},
  };
  for (const Case& c : cases) {
    s.set(kQmrPausedKey, c.paused);
    const std::string text = status_text(s, clock);
    const std::string tip = tooltip_for(text);
    EXPECT_LE(utf8_to_code_points(tip).size(), kTooltipChars) << c.name << ": " << tip;
    EXPECT_EQ(tip.rfind("Varnock \u2014 " + c.shown, 0), 0u) << c.name << ": " << tip;
    EXPECT_EQ(tip.find("Running \u2014 ") != std::string::npos, c.running_line) << c.name;
    // The whole text, paths and all, one click away.
    EXPECT_NE(text.find(c.paused), std::string::npos);
  }
  // Nothing to shorten or move: the tooltip is the text.
  s.set(kQmrPausedKey, nullptr);
  EXPECT_EQ(tooltip_for(status_text(s, clock)), "Varnock \u2014 " + status_text(s, clock));
  struct Shortened {
    const char* in;
    const char* want;
  };
  const Shortened words[] = {
      {"at C:\\a\\b short", "at C:\\a\\b short"},
      {"to http://backend.example:8000/api/series4/heartbeat failed",
       "to http://backend.example:8000/\u2026/heartbeat failed"},
      {"on \\\\fileserver\\share\\it\\varnock\\state\\varnock_forwarded.json.",
       "on \\\\fileserver\\share\\\u2026\\varnock_forwarded.json."},
      {"(D:\\data\\acquisition\\projects\\THORDATA)", "(D:\\data\\\u2026\\THORDATA)"},
  };
  for (const Shortened& w : words) EXPECT_EQ(shorten_paths(w.in, 20), w.want) << w.in;
}

}  // namespace
}  // namespace varnock
