/*
 * Connects the update schedule to the icon-refresh loop and writes the developer probe file.
 * update_refresh_steps returns four closures that share a heap slot for the schedule. The first
 * fills the slot on the refresh thread, the second runs one schedule cycle after any pending check
 * request, the third reports an install under way, and the fourth flags a check request from any
 * thread. run_icon_updater calls the first closure once, then in each cycle refreshes the menu and
 * the icon under the menu lock, runs after_cycle and waits one interval on the stop signal.
 */
#include "tray/icon_updater.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/paths.h"
#include "update/update_schedule.h"

namespace varnock {

RefreshSteps update_refresh_steps(StatusRecord& state, std::function<void()> show_updating,
                                  std::function<void()> end_program, UpdaterContext context,
                                  std::function<bool()> settings_open) {
  // A shared slot lets closures made now use a schedule that before_first_cycle creates later; it
  // stays empty until then.
  auto schedule = std::make_shared<std::unique_ptr<UpdateSchedule>>();
  // Set from the GUI thread, taken on the refresh thread that owns the schedule.
  auto check_asked = std::make_shared<std::atomic<bool>>(false);
  // state is captured by reference, so the caller's record must outlive the returned steps.
  return {[schedule, &state, show_updating = std::move(show_updating),
           end_program = std::move(end_program), context = std::move(context),
           settings_open = std::move(settings_open)] {
            UpdateScheduleHooks hooks;
            hooks.show_updating = show_updating;
            hooks.end_program = end_program;
            if (settings_open) {
              // Set only when a settings_open callback is given; otherwise postponed_by keeps its
              // default.
              hooks.postponed_by = [settings_open]() -> std::optional<std::string> {
                if (!settings_open()) return std::nullopt;
                return "the settings window is open (the update follows once it has closed)";
              };
            }
            *schedule = std::make_unique<UpdateSchedule>(state, std::move(hooks), context);
          },
          [schedule, check_asked] {
            // Before the schedule exists, a cycle does nothing and keeps the loop going.
            if (!*schedule) return true;
            // exchange clears the flag as it reads it, so several requests between two cycles lead
            // to one check_now.
            if (check_asked->exchange(false)) (*schedule)->check_now();
            // Only ProgramEnding ends the loop; every other outcome keeps it running.
            return (*schedule)->run_cycle() != UpdateCycleOutcome::ProgramEnding;
          },
          [schedule] { return *schedule && (*schedule)->updating(); },
          [check_asked] { *check_asked = true; }};
}

void run_icon_updater(const IconLoop& loop, const IconView& view, const RefreshSteps& steps) {
  if (steps.before_first_cycle) steps.before_first_cycle();
  bool was_updating = false;
  // The signal is checked before each cycle and waited on after it, so a set signal ends the loop
  // within one interval.
  while (!loop.app_stop->is_set()) {
    if (view.has_icon()) {
      // A missing updating step counts as not updating.
      const bool updating = steps.updating && steps.updating();
      IconRefresh::Cycle cycle;
      {
        std::lock_guard lock(*loop.menu_lock);
        // Image and tooltip again when an install begins or ends: the colour of the status
        // record with the updating tooltip, then the status text once more.
        if (updating != was_updating) loop.refresh->forget();
        // next and apply_menu run under the menu lock that guards refresh.
        cycle = loop.refresh->next(*loop.state);
        view.apply_menu(cycle.menu);
      }
      was_updating = updating;
      // During an install the updating tooltip replaces the status text, while icon_status still
      // follows the record.
      if (cycle.image) {
        view.apply_image(std::move(*cycle.image), updating ? kUpdatingTooltip : *cycle.tooltip,
                         cycle.icon_status);
      }
    }
    // A false result ends the loop at once and skips the wait.
    if (steps.after_cycle && !steps.after_cycle()) break;
    if (loop.app_stop->wait_for(loop.interval)) break;
  }
}

void note_applied_look(TrayProbe& probe, const std::string& tooltip,
                       const std::string& icon_status) {
  probe.tooltip = tooltip;
  probe.icon_status = icon_status;
  // The history stops growing after 100 entries, while tooltip keeps tracking the latest one.
  if (probe.tooltips.size() < 100) probe.tooltips.push_back(tooltip);
}

void write_tray_probe(const std::string& path, const TrayProbe& probe) {
  nlohmann::ordered_json geometry = nullptr;
  if (probe.icon_geometry) geometry = *probe.icon_geometry;
  nlohmann::ordered_json open_menu = nlohmann::ordered_json::array();
  for (const auto& item : probe.open_menu) {
    open_menu.push_back({{"text", item.text}, {"geometry", item.geometry}});
  }
  const nlohmann::ordered_json doc = {{"icon", probe.icon},
                                      {"icon_geometry", geometry},
                                      {"tray_host_missing_logged", probe.tray_host_missing_logged},
                                      {"icon_status", probe.icon_status},
                                      {"tooltip", probe.tooltip},
                                      {"tooltips", probe.tooltips},
                                      {"menu", probe.menu},
                                      {"open_menu", open_menu}};
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(utf8_path(temp), std::ios::binary | std::ios::trunc);
    out << doc.dump(2) << "\n";
    // A failed write returns here, leaving the file at path untouched.
    if (!out) return;
  }
  std::error_code ec;
  // Rename errors land in ec and are ignored; in that case path keeps its previous content.
  std::filesystem::rename(utf8_path(temp), utf8_path(path), ec);
}

std::vector<std::string> menu_texts(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> texts;
  for (const MenuEntry& entry : entries) {
    if (!entry.separator) texts.push_back(entry.text);
  }
  return texts;
}

}  // namespace varnock
