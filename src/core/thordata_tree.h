#pragma once
// The walk of a THORDATA tree shared by the unit scan, the event selection and the seeding: root,
// project folders, unit folders, and the entries of a unit folder with their attributes read while
// listing. Only reads; never throws for file-system conditions; any thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace varnock {

struct UnitDir {
  std::string project;
  std::string unit;
  std::string path;
};

// The unit folders (root / project / unit, links followed) in listing order. Empty when `root`
// is not a folder or cannot be listed; a project folder that cannot be listed is left out.
std::vector<UnitDir> iter_unit_dirs(const std::string& thordata_root);

// The entries of the unit folder at `unit_path` whose names `wanted` accepts, in listing order,
// each with its attributes (links followed); an entry whose attributes cannot be read is left out.
// Entries are not tested for being files (`regular` tells). nullopt when the folder cannot be
// listed or the listing fails part-way.
std::optional<std::vector<platform::FolderEntry>> list_unit_entries(
    const std::string& unit_path, const std::function<bool(std::string_view)>& wanted);

}  // namespace varnock
