/*
 * Checks the THORDATA walk on real folders under a temporary directory: only folders exactly two
 * levels down count as units, and a unit listing keeps only the names the filter accepts, each
 * with its attributes.
 */
#include "core/thordata_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/paths.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(UnitDirs, TwoLevelsOfFoldersOnly) {
  TempDir dir;
  const std::string root = dir.sub("THORDATA");
  // UM2 holds a subfolder and is still one unit; file.MLG, stray.txt and the empty project add
  // none.
  fs::create_directories(join_path(join_path(root, "Proj"), "UM1"));
  fs::create_directories(join_path(join_path(join_path(root, "Proj"), "UM2"), "TXT"));
  write_file(join_path(join_path(root, "Proj"), "file.MLG"), "x");
  write_file(join_path(root, "stray.txt"), "x");
  fs::create_directories(join_path(root, "Empty"));
  std::vector<std::string> seen;
  for (const UnitDir& u : iter_unit_dirs(root)) {
    EXPECT_EQ(u.path, join_path(join_path(root, u.project), u.unit));
    seen.push_back(u.project + "/" + u.unit);
  }
  // Listing order is not fixed, so the names are sorted before comparing.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Proj/UM1", "Proj/UM2"}));
  EXPECT_TRUE(iter_unit_dirs(dir.sub("missing")).empty());
  // A root that is a file rather than a folder yields no units either.
  EXPECT_TRUE(iter_unit_dirs(join_path(join_path(root, "Proj"), "file.MLG")).empty());
}

TEST(UnitEntries, OnlyWantedNamesWithTheirAttributes) {
  TempDir dir;
  const std::string unit = dir.sub("UM1");
  write_file(join_path(unit, "a.IDFW"), "12345");
  write_file(join_path(unit, "b.txt"), "x");
  fs::create_directories(join_path(unit, "c.IDFW"));
  const auto want = [](std::string_view name) { return name.ends_with(".IDFW"); };
  auto entries = list_unit_entries(unit, want);
  ASSERT_TRUE(entries);
  // Sorted by name so a.IDFW comes before c.IDFW whatever order the listing returns.
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "a.IDFW");
  EXPECT_TRUE((*entries)[0].regular);
  // The size read while listing matches the five bytes written.
  EXPECT_EQ((*entries)[0].attributes->size, 5u);
  // A folder with a wanted name is listed too; callers decide whether it counts.
  EXPECT_EQ((*entries)[1].name, "c.IDFW");
  EXPECT_FALSE((*entries)[1].regular);
  EXPECT_TRUE((*entries)[1].attributes);
  // A unit folder that cannot be listed gives nullopt, not an empty list.
  EXPECT_FALSE(list_unit_entries(dir.sub("missing"), want));
}

}  // namespace
}  // namespace varnock
