#include "tray/tray_model.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "agent/agent_state.h"
#include "agent/forwarding_phase.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "core/times.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

// The key's text, or `fallback` when it is absent, none or not text.
std::string text_of(const StatusRecord& state, StatusKey key, const std::string& fallback) {
  return state.text(key, fallback);
}

// The agent's warnings that keep the icon from green although heartbeats and forwarding work:
// the clock, the log, the free space.
std::vector<AgentPart> warnings_of(const StatusRecord& state) {
  std::vector<AgentPart> warnings;
  for (AgentPart& part : agent_parts(state)) {
    if ((part.name == "clock" || part.name == "log" || part.name == "disk") &&
        part.state == "warning") {
      warnings.push_back(std::move(part));
    }
  }
  return warnings;
}

// The age of a local date-time held under `key`; nullopt when it has no (readable) value.
std::optional<std::string> age_of(const StatusRecord& state, StatusKey key, const Clock& clock) {
  const auto value = state.get(key);
  if (!value || !value->is_string()) return std::nullopt;
  const auto then = parse_local_iso(value->get<std::string>());
  if (!then) return std::nullopt;
  const auto elapsed = to_local(clock.now()).time - then->time;
  return format_age(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

int64_t count_of(const ordered_json& counts, const char* name) {
  if (!counts.is_object()) return 0;
  const auto it = counts.find(name);
  return it != counts.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(utf8_path(path), ec);
}

}  // namespace

Rgb colour_of(std::string_view icon_status) {
  for (const auto& entry : kColors) {
    if (icon_status == entry.status) return entry.colour;
  }
  return colour_of("starting");
}

std::string tray_status(const StatusRecord& state) {
  const std::string status = text_of(state, kStatusKey, "starting");
  const std::string api = text_of(state, kApiStatusKey, "disabled");
  const std::string qmr = text_of(state, kQmrStatusKey, "disabled");
  if (status == "error" || !text_of(state, kConfigErrorKey, "").empty()) return "error";
  if (status == "starting") return "starting";
  if (api == "fail") return "missing";
  if (api == "ok" &&
      (qmr == "fail" || qmr == "unverified" || !text_of(state, kThordataMissingKey, "").empty() ||
       !text_of(state, kHistoryHeldKey, "").empty() || !warnings_of(state).empty())) {
    return "pending";
  }
  if (api == "disabled") return "pending";
  return "ok";
}

std::string format_age(int64_t seconds) {
  seconds = std::max<int64_t>(seconds, 0);
  if (seconds < 60) return std::to_string(seconds) + "s ago";
  return std::to_string(seconds / 60) + "m ago";
}

std::string status_text(const StatusRecord& state, const Clock& clock) {
  const std::string status = text_of(state, kStatusKey, "starting");
  if (const std::string config_error = text_of(state, kConfigErrorKey, ""); !config_error.empty()) {
    return "Error \u2014 " + config_error + "\n" + kKeptSettingsLine;
  }
  if (status == "error") {
    std::string error = text_of(state, kLastErrorKey, "");
    return "Error \u2014 " + (error.empty() ? std::string("unknown") : error);
  }
  if (status == "starting") return "Starting...";

  const std::string api = text_of(state, kApiStatusKey, "");
  const char* api_text = api == "ok" ? "API OK" : api == "fail" ? "API FAIL" : "API off";
  const auto units = state.get(kUnitsKey);
  const size_t unit_count = units && units->is_array() ? units->size() : 0;
  std::string text = "Running \u2014 " + std::string(api_text) + " | " +
                     std::to_string(unit_count) + " unit(s) | scan " +
                     age_of(state, kLastScanKey, clock).value_or("never");
  if (const std::string root = text_of(state, kThordataMissingKey, ""); !root.empty()) {
    text += "\nTHORDATA folder not found: " + root;
  }

  const std::string qmr = text_of(state, kQmrStatusKey, "disabled");
  const std::string qmr_reason = text_of(state, kQmrReasonKey, "");
  if (const std::string paused = text_of(state, kQmrPausedKey, ""); !paused.empty()) {
    text += "\nQMR PAUSED \u2014 " + paused;
  } else if ((qmr == "fail" || qmr == "unverified") && !qmr_reason.empty()) {
    text += "\nQMR " + upper(qmr) + " \u2014 " + qmr_reason;
  } else if (qmr == "ok" || qmr == "fail" || qmr == "ready") {
    const ordered_json counts = state.get(kLastForwardCountsKey).value_or(nullptr);
    text += "\nQMR " + upper(qmr) + " | " + std::to_string(count_of(counts, "forwarded")) +
            " fwd, " + std::to_string(count_of(counts, "errors")) + " err | last " +
            age_of(state, kLastForwardKey, clock).value_or("pending");
  }
  for (const AgentPart& warning : warnings_of(state)) {
    const char* what = warning.name == "clock" ? "Clock" : warning.name == "log" ? "Log" : "Disk";
    // Appended piece by piece: gcc 12 warns falsely (-Wrestrict) about "\n" + std::string(...).
    text.append("\n").append(what).append(" \u2014 ").append(warning.reason);
  }
  // What the self-update has to say: a swap that failed, an update held off.
  if (const auto update = state.get(kUpdateStateKey); update && update->is_object()) {
    const auto reason = update->find("reason");
    if (reason != update->end() && reason->is_string()) text += "\n" + reason->get<std::string>();
  }
  if (const std::string held = text_of(state, kHistoryHeldKey, ""); !held.empty()) {
    text += "\nQMR HISTORY HELD \u2014 " + held;
  }
  return text;
}

namespace {

size_t chars_of(std::string_view utf8) {
  size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

std::string cut_line(const std::string& line, size_t max_chars) {
  if (chars_of(line) <= max_chars) return line;
  if (max_chars == 0) return {};
  return utf8_prefix(line, max_chars - 1) + "\u2026";
}

}  // namespace

std::string cut_lines(const std::string& text, size_t max_chars) {
  std::vector<std::string> lines = split_lines(text);
  for (std::string& line : lines) line = cut_line(line, max_chars);
  return join_lines(lines);
}

std::string shorten_paths(const std::string& line, size_t max_chars) {
  std::string out;
  size_t at = 0;
  while (at < line.size()) {
    const size_t end = std::min(line.find(' ', at), line.size());
    std::string word = line.substr(at, end - at);
    // Quotes and punctuation around a path stay where they are.
    size_t first = 0;
    while (first < word.size() && (word[first] == '\'' || word[first] == '"' || word[first] == '('))
      ++first;
    size_t last = word.size();
    while (last > first && std::string_view("'\":,;.)").find(word[last - 1]) != std::string::npos)
      --last;
    const std::string path = word.substr(first, last - first);
    std::vector<size_t> separators;
    for (size_t i = 0; i < path.size(); ++i) {
      if (path[i] == '\\' || path[i] == '/') separators.push_back(i);
    }
    if (chars_of(path) > max_chars && separators.size() >= 3) {
      // What names the place stays: "scheme://host/", "\\server\share\" (a share), the root
      // and first folder ("C:\Users\", "/home/"), or a relative path's first folder; then the
      // final name.
      const bool two_first = separators[1] == separators[0] + 1;
      size_t head = 0;
      if (two_first && separators[0] > 0 && path[separators[0] - 1] == ':') {
        head = 2;  // a URL
      } else if (two_first && separators[0] == 0) {
        head = 3;  // a share
      } else if (separators[0] == 0 || path[separators[0] - 1] == ':') {
        head = 1;
      }
      if (head + 1 < separators.size()) {
        const std::string shortened =
            path.substr(0, separators[head] + 1) + "\u2026" + path.substr(separators.back());
        if (chars_of(shortened) < chars_of(path)) {
          word = word.substr(0, first) + shortened + word.substr(last);
        }
      }
    }
    out += word;
    if (end < line.size()) out += ' ';
    at = end + 1;
  }
  return out;
}

std::string tooltip_for(const std::string& status_text) {
  std::vector<std::string> lines = split_lines(status_text);
  // The routine lines (the running line, the forwarding counts) go after the reasons, so that a
  // reason is what the tooltip shows first.
  const auto routine = [](const std::string& line) {
    return line.rfind("Running \u2014 ", 0) == 0 ||
           (line.rfind("QMR ", 0) == 0 && line.find(" | ") != std::string::npos &&
            line.find(" | ") == line.find(' ', 4));
  };
  const auto first_routine = std::stable_partition(
      lines.begin(), lines.end(), [&](const std::string& line) { return !routine(line); });
  size_t routine_lines = static_cast<size_t>(lines.end() - first_routine);
  for (std::string& line : lines) line = shorten_paths(line, kTooltipPathChars);
  lines.front() = "Varnock \u2014 " + lines.front();
  const auto total_chars = [&] {
    size_t total = lines.size() - 1;  // the line feeds
    for (const std::string& line : lines) total += chars_of(line);
    return total;
  };
  // Where the reasons do not fit beside them, the routine lines give way.
  while (total_chars() > kTooltipChars && routine_lines > 0 && lines.size() > 1) {
    lines.pop_back();
    --routine_lines;
  }
  // A line keeps at least this much of its start while others are longer.
  constexpr size_t kShortest = 12;
  for (;;) {
    const size_t total = total_chars();
    if (total <= kTooltipChars) break;
    auto longest = std::max_element(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
      return chars_of(a) < chars_of(b);
    });
    const size_t length = chars_of(*longest);
    if (length <= kShortest) {
      lines.pop_back();  // only many short lines are left: the last ones go
      continue;
    }
    *longest = cut_line(*longest, std::max(kShortest, length - (total - kTooltipChars)));
  }
  return join_lines(lines);
}

std::vector<MenuEntry> build_menu(const StatusRecord& state, const Clock& clock) {
  const auto item = [](std::string text, MenuAction action) {
    return MenuEntry{false, std::move(text), action != MenuAction::None, action};
  };
  const MenuEntry separator{true, {}, false, MenuAction::None};
  const std::string status = status_text(state, clock);
  const std::string shown = cut_lines(status, kMenuLineChars);
  std::vector<MenuEntry> menu = {
      item(std::string("Varnock v") + kCurrentVersion, MenuAction::None),
      separator,
      item(shown, MenuAction::None),
      separator,
      item("Settings...", MenuAction::OpenSettings),
      item("Open Log Folder", MenuAction::OpenLogs),
      // Ends an update back-off: the operator's way to ask for an update now.
      item("Check for Updates", MenuAction::CheckForUpdates),
      // What support asks for, and the guide, one click away.
      item("Save diagnostics...", MenuAction::SaveDiagnostics),
      item("Help", MenuAction::OpenHelp),
      separator,
      item("Exit", MenuAction::Exit),
  };
  // The operator's decision on a history held since a damaged forward state was found.
  if (!text_of(state, kHistoryHeldKey, "").empty()) {
    menu.insert(menu.begin() + 4, item("Send Held History", MenuAction::SendHeldHistory));
  }
  // The whole text one click away.
  if (shown != status)
    menu.insert(menu.begin() + 3, item("Show details...", MenuAction::ShowDetails));
  return menu;
}

std::array<uint8_t, 4> IconImage::pixel(int x, int y) const {
  const size_t at = (static_cast<size_t>(y) * size + x) * 4;
  return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

IconImage make_icon(std::string_view icon_status) {
  constexpr int kMargin = 6;
  IconImage image{kIconSize, std::vector<uint8_t>(kIconSize * kIconSize * 4, 0)};
  const Rgb colour = colour_of(icon_status);
  // The bounding square covers pixels kMargin to ICON_SIZE - kMargin inclusive; a pixel belongs
  // to the circle when its centre does.
  const double low = kMargin;
  const double high = kIconSize - kMargin + 1;
  const double centre = (low + high) / 2;
  const double radius = (high - low) / 2;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const double dx = x + 0.5 - centre;
      const double dy = y + 0.5 - centre;
      if (dx * dx + dy * dy > radius * radius) continue;
      uint8_t* p = &image.rgba[(static_cast<size_t>(y) * kIconSize + x) * 4];
      p[0] = colour.red;
      p[1] = colour.green;
      p[2] = colour.blue;
      p[3] = 255;
    }
  }
  return image;
}

std::string log_folder_choice(const StatusRecord& state, const std::string& program_folder) {
  std::string folder = text_of(state, kLogDirKey, "");
  if (folder.empty()) folder = program_folder;
  if (is_folder(folder)) return folder;
  std::filesystem::path p = utf8_path(folder);
  if (!p.has_filename()) p = p.parent_path();  // "a/b/" names the same folder as "a/b"
  const std::string parent = path_text(p.parent_path());
  if (is_folder(parent)) return parent;
  return program_folder;
}

IconRefresh::Cycle IconRefresh::next(const StatusRecord& state, const Clock& clock) {
  Cycle cycle;
  cycle.icon_status = tray_status(state);
  cycle.menu = build_menu(state, clock);
  // The tooltip follows the status text, so the image goes with it whenever either changes.
  std::string tooltip = tooltip_for(status_text(state, clock));
  if (cycle.icon_status != last_applied_ || tooltip != last_tooltip_) {
    cycle.image = make_icon(cycle.icon_status);
    cycle.tooltip = tooltip;
    last_applied_ = cycle.icon_status;
    last_tooltip_ = std::move(tooltip);
  }
  return cycle;
}

}  // namespace varnock
