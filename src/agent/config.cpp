/*
 * Loads settings by starting from the defaults and assigning every key the file holds, with no
 * conversion of values. It also names each key that no row of kSettingsTable has. For each such
 * key it adds the nearest known key when that key is at most two single-character edits away.
 */
#include "agent/config.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "core/json_text.h"
#include "core/text.h"
#include "settings/config_file.h"

namespace varnock {

Settings load_config(const std::string& config_path) {
  Settings result = default_settings();
  const Settings stored = read_config_file(config_path);
  // Values are assigned as stored, so a text such as "60" stays text here.
  for (const auto& [key, value] : stored.items()) result[key] = value;
  return result;
}

namespace {

// The closest known setting to `key` (at most two edits away), or empty.
std::string closest_setting(std::string_view key) {
  // Starting at 3 means only distances 0 to 2 are taken. The comparison below is strict, so on a
  // tie the earlier table row wins.
  std::string best;
  size_t best_distance = 3;
  for (const SettingRow& row : kSettingsTable) {
    const std::string_view known = row.key;
    // Edit distance kept in two rows: prev holds the distances from key's first i−1 characters to
    // each prefix of known. For "sacn_interval" against "scan_interval", two substitutions give
    // distance 2, so it is suggested.
    std::vector<size_t> prev(known.size() + 1), cur(known.size() + 1);
    for (size_t j = 0; j <= known.size(); ++j) prev[j] = j;
    for (size_t i = 1; i <= key.size(); ++i) {
      cur[0] = i;
      for (size_t j = 1; j <= known.size(); ++j) {
        // 0 when the two characters match, 1 otherwise: the substitution step.
        const size_t swap_cost = key[i - 1] == known[j - 1] ? 0 : 1;
        cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + swap_cost});
      }
      // After the swap, prev holds the row just finished. For an empty key the loop never runs,
      // and prev[known.size()] is the length of known.
      std::swap(prev, cur);
    }
    if (prev[known.size()] < best_distance) {
      best_distance = prev[known.size()];
      best = std::string(known);
    }
  }
  return best;
}

}  // namespace

std::vector<std::string> unknown_setting_notes(const Settings& cfg) {
  std::vector<std::string> notes;
  for (const auto& [key, value] : cfg.items()) {
    bool known = false;
    // Each key is checked against the whole table, so a key matching any row is known.
    for (const SettingRow& row : kSettingsTable) known = known || row.key == key;
    if (known) continue;
    std::string note = py_repr_text(cut_outside_text(key)) +
                       " is not a setting Varnock knows; it is kept but does nothing";
    if (const std::string near = closest_setting(key); !near.empty()) {
      note += " (did you mean " + py_repr_text(near) + "?)";
    }
    notes.push_back(std::move(note));
  }
  return notes;
}

}  // namespace varnock
