#pragma once
// Where things live: the configuration folder and file for each of its three readers, the default
// agent log, the updater's log, and UTF-8 <-> filesystem path conversion. The base folder is
// LOCALAPPDATA, else APPDATA (unset or empty counts as missing); on Linux, when neither is set,
// XDG_DATA_HOME or ~/.local/share stands for LOCALAPPDATA and XDG_CONFIG_HOME or ~/.config for
// APPDATA. Only when none of these exist do the readers' own last resorts apply.
#include <filesystem>
#include <string>
#include <string_view>

namespace varnock {

enum class ConfigReader { Tray, Agent, Updater };

std::filesystem::path utf8_path(std::string_view utf8);
std::string path_text(const std::filesystem::path& p);
// `a` joined with `b` by the platform's separator (plain `b` when `a` is empty).
std::string join_path(std::string_view a, std::string_view b);
// The folder part of `path` ("" when it has none).
std::string folder_part(std::string_view path);
// The final component of `path` (after the last separator; both "\" and "/" count on Windows).
std::string final_component(std::string_view path);

// The configuration folder "Varnock" under the base folder, or the reader's last resort: beside
// the executable for the tray, relative to the working directory for the agent and updater.
std::string config_folder(ConfigReader reader);
std::string config_file(ConfigReader reader);
// Default of the `log_file` setting: <base>/Varnock/agent_logs/varnock.log, last resort the root
// folder (C:\ on Windows).
std::string default_log_file();
// Where updater lines go: <base>/Varnock/agent_logs/varnock.log, last resort relative.
std::string updater_log_file();

}  // namespace varnock
