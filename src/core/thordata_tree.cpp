/*
 * Walks a THORDATA tree two folder levels deep with platform::list_folder: iter_unit_dirs collects
 * every project and unit folder pair under the root, and list_unit_entries filters one unit folder
 * by name and drops entries without attributes.
 */
#include "core/thordata_tree.h"

#include <filesystem>
#include <system_error>

#include "core/paths.h"

namespace varnock {

std::vector<UnitDir> iter_unit_dirs(const std::string& thordata_root) {
  std::vector<UnitDir> units;
  std::error_code ec;
  // A root that is missing or not a folder gives an empty list; the error code keeps is_directory
  // from throwing.
  if (!std::filesystem::is_directory(utf8_path(thordata_root), ec)) return units;
  const auto projects = platform::list_folder(thordata_root);
  if (!projects) return units;
  for (const auto& project : *projects) {
    // Plain files at either level, such as a stray file under the root, are skipped.
    if (!project.folder) continue;
    const std::string project_path = join_path(thordata_root, project.name);
    const auto entries = platform::list_folder(project_path);
    if (!entries) continue;
    for (const auto& unit : *entries) {
      if (!unit.folder) continue;
      units.push_back({project.name, unit.name, join_path(project_path, unit.name)});
    }
  }
  return units;
}

std::optional<std::vector<platform::FolderEntry>> list_unit_entries(
    const std::string& unit_path, const std::function<bool(std::string_view)>& wanted) {
  auto entries = platform::list_folder(unit_path, wanted, /*only_wanted=*/true);
  if (!entries) return std::nullopt;
  // Those whose attributes could not be read go too.
  std::erase_if(*entries, [](const platform::FolderEntry& e) { return !e.attributes; });
  return entries;
}

}  // namespace varnock
