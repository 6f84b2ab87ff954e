#include "settings/settings_layout.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>

namespace varnock {
namespace {

// Both windows find a row's field, label and range by its key: every setting the table gives a
// tab is edited by exactly one row, on that tab, through a field of its kind; the others by none.
TEST(SettingsLayout, EverySettingTheDialogShowsHasOneRowOnItsTab) {
  std::map<std::string_view, DialogTab> shown;
  DialogTab previous = DialogTab::None;
  for (const DialogTabLayout& tab : kDialogLayout) {
    SCOPED_TRACE(std::string(tab.title));
    // Save checks the numbers tab by tab in this order.
    EXPECT_LT(previous, tab.tab);
    previous = tab.tab;
    for (const DialogRow& row : tab.rows) {
      if (row.key.empty()) {
        EXPECT_TRUE(row.kind == DialogRowKind::Help || row.kind == DialogRowKind::Version);
        continue;
      }
      SCOPED_TRACE(std::string(row.key));
      EXPECT_TRUE(shown.emplace(row.key, tab.tab).second) << "twice";
      EXPECT_EQ(row.label, setting_row(row.key).label);
      if (row.kind == DialogRowKind::Check) {
        EXPECT_NO_THROW(boolean_field(row.key));
      } else {
        EXPECT_NO_THROW(text_field(row.key));
      }
      // A spin box's range is the range Save checks.
      EXPECT_EQ(row.kind == DialogRowKind::Number, setting_row(row.key).bounds.checked());
      EXPECT_EQ(row.kind == DialogRowKind::Browse, row.chooser != nullptr);
    }
  }
  for (const SettingRow& setting : kSettingsTable) {
    SCOPED_TRACE(std::string(setting.key));
    const auto it = shown.find(setting.key);
    if (setting.tab == DialogTab::None) {
      EXPECT_EQ(it, shown.end());
      EXPECT_THROW(dialog_row(setting.key), std::out_of_range);
    } else {
      ASSERT_NE(it, shown.end());
      EXPECT_EQ(it->second, setting.tab);
      EXPECT_EQ(dialog_row(setting.key).key, setting.key);
    }
  }
  EXPECT_EQ(kIntChecks.size(), 9u);
}

TEST(SettingsLayout, HintsNameTheHostOnlyForTheSourceId) {
  EXPECT_EQ(hint_text(dialog_row("source_id"), "QUARRY-7"), "Defaults to hostname (QUARRY-7)");
  EXPECT_EQ(hint_text(dialog_row("local_timezone"), "QUARRY-7"), std::string(kTimezoneHint));
  EXPECT_EQ(hint_text(dialog_row("api_url"), "QUARRY-7"), std::string(kApiUrlHint));
  EXPECT_EQ(hint_text(dialog_row("qmr_url"), "QUARRY-7"), std::string(kQmrUrlHint));
  EXPECT_EQ(hint_text(dialog_row("mirror_api_url"), "QUARRY-7"), std::nullopt);
  EXPECT_EQ(hint_text(dialog_row("source_type"), "QUARRY-7"), std::nullopt);
}

TEST(SettingsLayout, AccessKeysMarkOneLetterOfTheirTitleAndAreDistinct) {
  std::set<char> keys;
  for (const DialogTabLayout& tab : kDialogLayout) {
    const std::string marked = with_access_key(tab.title, tab.access_key);
    EXPECT_EQ(marked.size(), tab.title.size() + 1) << marked;
    EXPECT_TRUE(keys.insert(static_cast<char>(std::tolower(tab.access_key))).second) << marked;
  }
  EXPECT_EQ(with_access_key("Scanning", 'n'), "Sca&nning");
  EXPECT_EQ(with_access_key(save_text(true)), "Save && Start");
  EXPECT_EQ(with_access_key("R&D", 'D'), "R&&&D");
  EXPECT_EQ(with_access_key("Save", 'x'), "Save");
}

}  // namespace
}  // namespace varnock
