/*
 * Builds a plain-text diagnostics report and writes it to a file. It covers the settings, the
 * configuration check, the running agent's status when one is passed, the agent, rotated and setup
 * logs, the forward state files, and free space, proxy and clock. diagnostics_text loads the
 * settings once and hands them to each section builder; section then titles and caps each result.
 * Settings are masked by key name and URL password. Then the whole document is scrubbed of every
 * secret value found in the settings and of JSON reader excerpts, and capped again.
 */
#include "diagnostics/diagnostics_file.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "agent/agent_state.h"
#include "agent/config.h"
#include "agent/run_values.h"
#include "check/check.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/times.h"
#include "core/utf8.h"
#include "core/version.h"
#include "forwarder/diagnostics.h"
#include "forwarder/forward_state.h"
#include "forwarder/state_file.h"
#include "forwarder/state_journal.h"
#include "forwarder/state_location.h"
#include "log/agent_log.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/platform.h"
#include "platform/url.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr size_t kKiB = 1024;
// Caps of the sections, which together stay well under kDiagnosticsMaxBytes.
constexpr size_t kSmallSectionBytes = 64 * kKiB;
constexpr size_t kSettingsSectionBytes = 128 * kKiB;
constexpr size_t kLogSectionBytes = 2 * 1024 * kKiB;
constexpr size_t kSetupLogBytes = 512 * kKiB;
constexpr size_t kSetupLogLines = 5000;
// A secret shorter than this is not searched for in the whole document: it would mask ordinary
// words. The places that quote settings mask it all the same.
constexpr size_t kShortestSearchedSecret = 4;

// These words are matched as lower-case substrings, so any name containing one, such as api_key or
// Password, counts as secret. The fallback for settings that are not JSON drops every line
// containing one.
const char* const kSecretWords[] = {"password", "passwd", "token", "secret", "key", "credential"};

// A path, query or fragment start, a quote, an angle bracket, or any space or control byte ends
// the authority. A URL inside prose or JSON therefore stops at its closing quote.
bool ends_authority(char c) {
  return c == '/' || c == '?' || c == '#' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         static_cast<unsigned char>(c) <= ' ';
}

// The end of the authority that starts at `from`.
size_t authority_end(std::string_view text, size_t from) {
  size_t end = from;
  while (end < text.size() && !ends_authority(text[end])) ++end;
  return end;
}

// Calls `found(offset, length)` for the password of every "scheme://user:password@" in `text`.
template <typename Found>
void each_url_password(std::string_view text, Found found) {
  size_t at = 0;
  // Each search resumes after the authority just scanned. url_password_span sees only the
  // authority and returns an offset relative to it, hence start plus pw->first.
  while ((at = text.find("://", at)) != std::string_view::npos) {
    const size_t start = at + 3;
    const size_t end = authority_end(text, start);
    if (const auto pw = url_password_span(text.substr(start, end - start))) {
      found(start + pw->first, pw->second);
    }
    at = end;
  }
}

// A text of the settings: a URL or a proxy with or without a scheme ("user:pass@proxy:3128").
std::string mask_setting_text(const std::string& text) {
  std::string masked = mask_url_passwords(text);
  // A text without a scheme is treated as a proxy authority only when no ending character occurs
  // in it. So "user:pass@proxy:3128" is masked, while a phrase with spaces is left alone.
  if (masked.find("://") == std::string::npos) {
    const size_t end = authority_end(masked, 0);
    if (end == masked.size()) {
      if (const auto pw = url_password_span(masked))
        masked.replace(pw->first, pw->second, kMaskedSecret);
    }
  }
  return masked;
}

void collect_secrets(const ordered_json& value, bool secret, std::vector<std::string>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Secret status is inherited: once a key names a secret, every value below it counts as
      // secret whatever the nested names are.
      collect_secrets(it.value(), secret || secret_setting_name(it.key()), out);
    }
  } else if (value.is_array()) {
    for (const auto& item : value) collect_secrets(item, secret, out);
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    if (secret) {
      // A secret string is collected whole, with no URL parsing.
      out.push_back(text);
      return;
    }
    // Strings that are not secret still give up their embedded URL passwords and, as in
    // mask_setting_text, the password of a bare proxy authority. These are then scrubbed wherever
    // they appear in the document.
    each_url_password(text, [&](size_t at, size_t len) { out.push_back(text.substr(at, len)); });
    if (text.find("://") == std::string::npos && authority_end(text, 0) == text.size()) {
      if (const auto pw = url_password_span(text))
        out.push_back(text.substr(pw->first, pw->second));
    }
  } else if (secret && !value.is_null()) {
    // Numbers and booleans under a secret name are collected as their JSON text, so 1234 becomes
    // "1234".
    out.push_back(value.dump());
  }
}

ordered_json mask_value(const ordered_json& value, bool secret) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      // ordered_json keeps the keys in their order, so the masked settings read in the same order
      // as the file.
      out[it.key()] = mask_value(it.value(), secret || secret_setting_name(it.key()));
    }
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(mask_value(item, secret));
    return out;
  }
  // An empty secret stays visibly empty: "not set" is worth knowing.
  if (secret && !value.is_null() && !(value.is_string() && value.get<std::string>().empty())) {
    return kMaskedSecret;
  }
  // Strings that are not secret still have their URL and proxy passwords masked.
  if (value.is_string()) return mask_setting_text(value.get<std::string>());
  return value;
}

// Every occurrence of each secret in `text` masked.
std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // Shorter secrets are skipped, so a three-character password stays visible wherever a log or
    // error quotes it.
    if (secret.size() < kShortestSearchedSecret) continue;
    size_t at = 0;
    while ((at = text.find(secret, at)) != std::string::npos) {
      text.replace(at, secret.size(), kMaskedSecret);
      // The search resumes after the inserted mask, so the mask text is never searched again.
      at += std::char_traits<char>::length(kMaskedSecret);
    }
  }
  return text;
}

// The JSON reader quotes the text around a syntax error ("last read: '...'"), which may be a
// secret of a file that could not be read, and so cannot be masked by name: left out.
std::string hide_json_excerpts(std::string text) {
  constexpr std::string_view kLastRead = "last read: '";
  size_t at = 0;
  while ((at = text.find(kLastRead, at)) != std::string::npos) {
    const size_t start = at + kLastRead.size();
    size_t line_end = text.find('\n', start);
    if (line_end == std::string::npos) line_end = text.size();
    // The excerpt ends at the last quote on its line, so a quote inside the excerpt stays covered.
    // A line with no closing quote after the start ends the whole loop.
    const size_t close = text.rfind('\'', line_end - 1);
    if (close == std::string::npos || close < start) break;
    text.replace(start, close - start, "\u2026");
    // The search continues from the ellipsis, so the replaced text is not searched again.
    at = start;
  }
  return text;
}

// `text` cut to `max_bytes` at a character boundary, with a note saying so.
std::string capped(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  const std::string note =
      "\n[... cut here: the section is limited to " + std::to_string(max_bytes / kKiB) + " KiB]\n";
  // Room for the note comes out of the cap, so the result fits in max_bytes whenever max_bytes
  // exceeds the note's length.
  size_t keep = max_bytes > note.size() ? max_bytes - note.size() : 0;
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  return text + note;
}

std::string section(const std::string& title, const std::string& body, size_t max_bytes) {
  // The underline of '=' matches the title's byte count.
  std::string out = "\n" + title + "\n" + std::string(title.size(), '=') + "\n";
  std::string text = capped(body, max_bytes);
  if (!text.empty() && text.back() != '\n') text += '\n';
  return out + text;
}

std::string size_text(uint64_t bytes) {
  // Units change at ten of the smaller unit: 10239 gives "10239 bytes" and 10240 gives "10 KiB".
  // Mebibytes are whole, taken by shifting right 20 bits.
  if (bytes < 10 * kKiB) return std::to_string(bytes) + " bytes";
  if (bytes < 10 * 1024 * kKiB) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes >> 20) + " MiB";
}

std::optional<uint64_t> file_size(const std::string& path) {
  std::error_code ec;
  const fs::path p = utf8_path(path);
  // Anything that is not a regular file, such as a missing path or a folder, gives nullopt, and
  // callers use that as "does not exist".
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

// What the settings give, or nullopt (with the reason in `why`) when they cannot be read.
struct LoadedSettings {
  std::optional<Settings> cfg;
  std::optional<RunValues> run;
  std::string why;
};

LoadedSettings load_settings(const std::string& config_path) {
  LoadedSettings loaded;
  // Loading happens in two stages. When the settings cannot load, run stays empty too. When only
  // the run values fail, cfg is kept, so the log file and update URL can still come from it.
  try {
    loaded.cfg = load_config(config_path);
  } catch (const std::exception& e) {
    loaded.why = e.what();
    return loaded;
  }
  try {
    loaded.run = compute_run_values(*loaded.cfg, folder_part(config_path));
  } catch (const std::exception& e) {
    loaded.why = e.what();
  }
  return loaded;
}

std::string identity_section(const DiagnosticsOptions& options, const Clock& clock) {
  const TimePoint now = clock.now();
  std::string out;
  out += "Version: " + std::string(VERSION) + "\n";
  out += "Platform: " + std::string(platform_name()) + "\n";
  const std::string system = platform::system_description();
  out += "System: " + (system.empty() ? std::string("unknown") : system) + "\n";
  out += "Computer: " + platform::host_name() + "\n";
  out += "Written: " + format_local(to_local(now)) + " local, " + format_utc_seconds(now) + "\n";
  out += "Configuration: " + options.config_path + "\n";
  return out;
}

std::string check_section(const DiagnosticsOptions& options, std::vector<CheckItem>& items_out) {
  CheckOptions check;
  check.config_path = options.config_path;
  check.updater = options.updater;
  // The items are also handed back to the caller, so the environment section's clock lines need no
  // second check.
  items_out = check_configuration(check);
  std::string out;
  for (const CheckItem& item : items_out) out += check_line(item) + "\n";
  out += check_verdict(items_out) + "\n";
  out += "Exit code: " + std::to_string(check_exit_code(items_out)) + "\n";
  return out;
}

std::string status_section(const DiagnosticsOptions& options) {
  if (options.status == nullptr) {
    return "Held by the running tray program only: choose \"Save diagnostics...\" in its menu "
           "for a file that includes it.\n";
  }
  std::string out;
  for (const AgentPart& part : agent_parts(*options.status)) {
    out += part.name + ": " + part.state;
    if (!part.reason.empty()) out += " \u2014 " + part.reason;
    out += "\n";
  }
  ordered_json record = options.status->snapshot();
  // The settings as loaded: the settings section shows them, masked.
  if (record.is_object()) record.erase("cfg");
  // The replace error handler keeps invalid UTF-8 in status strings from throwing during the dump.
  out += "\n" + mask_settings(record).dump(2, ' ', false, ordered_json::error_handler_t::replace) +
         "\n";
  return out;
}

std::string settings_section(const std::string& config_path, const LoadedSettings& loaded) {
  std::error_code ec;
  if (!fs::exists(utf8_path(config_path), ec)) return "No file at " + config_path + ".\n";
  // A settings file is a few KiB; one far larger is no settings file to show.
  if (const auto size = file_size(config_path); size && *size > kSettingsSectionBytes) {
    return config_path + " holds " + size_text(*size) + ", too much to be settings: left out.\n";
  }
  std::ifstream in(utf8_path(config_path), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This catches a read failure other than reaching the end of the file.
  if (!in.good() && !in.eof()) return "Cannot be read: " + config_path + "\n";
  try {
    // The file's own text is parsed here, and mask_settings masks it by key name down the whole
    // tree.
    const ordered_json parsed = ordered_json::parse(raw);
    return mask_settings(parsed).dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n";
  } catch (const std::exception&) {
    // Not JSON: the text as it is, with what can be recognised as a password masked. A secret
    // setting cannot be told apart here, so its line is left out.
    std::string out = "Not valid JSON (" + mask_url_passwords(loaded.why) +
                      "); the text, with URL passwords masked and lines naming a secret left "
                      "out:\n";
    size_t start = 0;
    // Invalid bytes become U+FFFD first, so every quoted line is valid UTF-8.
    const std::string text = utf8_replace_invalid(raw);
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      bool names_secret = false;
      for (const char* word : kSecretWords) {
        // Any match drops the whole line, whatever else the line holds.
        if (ascii_lower(line).find(word) != std::string::npos) names_secret = true;
      }
      out += names_secret ? std::string("[a line naming a secret, left out]\n")
                          : mask_setting_text(mask_url_passwords(line)) + "\n";
      start = end + 1;
    }
    return out;
  }
}

std::string log_file_of(const LoadedSettings& loaded) {
  // The order is the computed run values, then a log_file string in the raw settings, then the
  // default. A log is therefore still shown when only the run values failed.
  if (loaded.run) return loaded.run->log_file;
  if (loaded.cfg) {
    const auto it = loaded.cfg->find("log_file");
    if (it != loaded.cfg->end() && it->is_string()) return it->get<std::string>();
  }
  return default_log_file();
}

std::string log_section(const std::string& log_file) {
  // The byte window is half the section's cap. read_tail_lines itself trims the line count and
  // overly long lines.
  const TailLines tail =
      read_tail_lines(log_file, kDiagnosticsLogLines, kDiagnosticsLineChars, kLogSectionBytes / 2);
  if (!tail.error.empty()) return "Cannot be read: " + tail.error + "\n";
  std::string out = "The last " + std::to_string(tail.lines.size()) + " line(s) of " + log_file +
                    " (" + size_text(tail.file_bytes) + ")";
  // This means fewer lines were shown than asked for, because the byte window ran out first.
  if (tail.window_cut) out += ", as many as fit in the file's last part";
  out += ":\n";
  for (const std::string& line : tail.lines) out += mask_url_passwords(line) + "\n";
  return out;
}

std::string rotated_section(const std::string& log_file) {
  const std::string folder = folder_part(log_file);
  const std::string name = final_component(log_file);
  const auto entries = platform::list_folder(folder.empty() ? std::string(".") : folder);
  if (!entries) return "The folder " + folder + " cannot be listed.\n";
  std::map<std::string, uint64_t> rotated;
  for (const auto& e : *entries) {
    // Only regular files that rotated_log_day accepts for this log's name count; the map lists
    // them sorted by name.
    if (!e.regular || !rotated_log_day(e.name, name)) continue;
    // A size that cannot be read shows as 0 bytes rather than hiding the file.
    rotated[e.name] = file_size(join_path(folder, e.name)).value_or(0);
  }
  if (rotated.empty()) return "None in " + folder + ".\n";
  std::string out = "In " + folder + ":\n";
  for (const auto& [file, bytes] : rotated) out += "  " + file + "  " + size_text(bytes) + "\n";
  return out;
}

std::string setup_log_section() {
  if (!platform::windows_host()) return "No setup log: the installer runs on Windows only.\n";
  const std::string path = join_path(platform::temp_folder(), "varnock-setup.log");
  // file_size doubles as an existence test, and it is false for a folder.
  if (!file_size(path)) return "No setup log (" + path + " does not exist).\n";
  const TailLines tail =
      read_tail_lines(path, kSetupLogLines, kDiagnosticsLineChars, kSetupLogBytes);
  if (!tail.error.empty()) return "Cannot be read: " + tail.error + "\n";
  std::string out = path + " (" + size_text(tail.file_bytes) + "):\n";
  for (const std::string& line : tail.lines) out += mask_url_passwords(line) + "\n";
  return out;
}

// One forward state, from its files alone.
std::string state_summary(const std::string& role, const std::string& path, bool in_use,
                          const std::string& config_folder, const DiagnosticsOptions& options) {
  std::string out = role + " forward state: " + path + (in_use ? "" : " (not in use)") + "\n";
  const std::string recorded =
      recorded_state_path(config_folder, role == "Primary" ? "primary" : "mirror");
  if (!recorded.empty() && recorded != path) out += "  recorded at: " + recorded + "\n";

  // Warnings of the reader come here instead of only to standard error.
  std::vector<std::string> warnings;
  StateEntries entries;
  StateFileFacts facts;
  StateLoad load = StateLoad::Missing;
  {
    // The inner block limits the echo to the read, so only the state reader's warnings are
    // collected.
    DiagThreadEcho echo([&](const std::string& w) { warnings.push_back(w); });
    load = read_state_file(path, entries, &facts);
  }
  std::string last;
  for (const CompactEntry& e : entries.table.entries()) {
    // The latest forwarding time is found by comparing text, over entries not marked removed; the
    // journal below can raise it further.
    if (!e.removed) last = std::max(last, std::string(entries.table.time(e)));
  }
  switch (load) {
    case StateLoad::Loaded:
      out += "  file: " + size_text(facts.bytes) + ", " + std::to_string(entries.count()) +
             " entries\n";
      break;
    case StateLoad::Missing:
      out += "  file: none yet\n";
      break;
    case StateLoad::Unusable:
      out += "  file: DAMAGED, it holds no forward state (" + size_text(facts.bytes) + ")\n";
      break;
    case StateLoad::Unreadable:
      out += "  file: CANNOT BE READ: " + facts.unreadable + "\n";
      break;
  }
  size_t journal_entries = 0;
  const JournalReplay journal =
      replay_journal(path + kStateJournalSuffix, [&](JournalEntry&& entry) {
        ++journal_entries;
        last = std::max(last, entry.forwarded_at);
      });
  if (journal.missing) {
    out += "  journal: none\n";
  } else if (journal.error) {
    out += "  journal: cannot be read: " + journal.error.message() + "\n";
  } else {
    out += "  journal: " + size_text(journal.bytes) + ", " + std::to_string(journal_entries) +
           " entries";
    if (journal.damaged > 0) out += ", " + std::to_string(journal.damaged) + " DAMAGED line(s)";
    if (journal.torn_tail) out += ", its last line incomplete";
    out += "\n";
  }
  out += "  last forwarded: " + (last.empty() ? std::string("never") : last) + "\n";
  if (const auto held = read_held_history(path)) {
    out += "  HISTORY HELD: " + held->reason + "\n";
  }
  if (const auto bad = file_size(path + ".bad")) {
    out += "  a damaged earlier file is kept aside: " + path + ".bad (" + size_text(*bad) + ")\n";
  }
  if (role == "Primary") {
    // The pause state is held by the running agent, so it is known only when a status is passed.
    if (options.status == nullptr) {
      out += "  paused: known to the running agent only (see the check and the log)\n";
    } else if (const std::string paused = options.status->text(kQmrPausedKey); !paused.empty()) {
      out += "  PAUSED: " + paused + "\n";
    } else {
      out += "  paused: no\n";
    }
  }
  for (const std::string& w : warnings) out += "  warning: " + w + "\n";
  return out;
}

std::string states_section(const DiagnosticsOptions& options, const LoadedSettings& loaded) {
  // Without run values the state paths are unknown, so no state is summarised.
  if (!loaded.run)
    return "The settings cannot be read (" + loaded.why +
           "), so neither can the "
           "places of the forward states.\n";
  const RunValues& run = *loaded.run;
  const std::string config_folder = folder_part(options.config_path);
  std::string out =
      state_summary("Primary", run.primary_state_path, run.forwarding_on && !run.qmr_url.empty(),
                    config_folder, options);
  out += "\n" + state_summary("Mirror", run.mirror_state_path,
                              run.forwarding_on && !run.mirror_qmr_url.empty(), config_folder,
                              options);
  return out;
}

std::string free_space_of(const std::string& folder) {
  std::error_code ec;
  fs::path p = utf8_path(folder.empty() ? std::string(".") : folder);
  while (!p.empty() && p != p.parent_path() && !fs::exists(p, ec)) p = p.parent_path();
  const auto info = fs::space(p.empty() ? fs::path(".") : p, ec);
  if (ec) return "cannot be read (" + ec.message() + ")";
  return size_text(info.available) + " free of " + size_text(info.capacity);
}

std::string environment_section(const DiagnosticsOptions& options, const LoadedSettings& loaded,
                                const std::vector<CheckItem>& check_items) {
  std::string out = "Free space:\n";
  // A set, so a folder shared by the settings, the log and the states is listed once.
  std::set<std::string> folders = {folder_part(options.config_path)};
  std::vector<std::pair<std::string, std::string>> urls;
  if (loaded.run) {
    const RunValues& run = *loaded.run;
    folders.insert(run.log_dir);
    folders.insert(folder_part(run.primary_state_path));
    folders.insert(folder_part(run.mirror_state_path));
    urls = {{"heartbeat", run.api_url},
            {"mirror heartbeat", run.mirror_api_url},
            {"QMR server", run.qmr_url},
            {"mirror QMR server", run.mirror_qmr_url}};
  }
  if (loaded.cfg) {
    const auto source = loaded.cfg->find("update_source");
    const auto url = loaded.cfg->find("update_url");
    // update_source "url" with a string update_url uses that URL, and "disabled" adds nothing.
    // Anything else, including a missing key or "url" without a string update_url, uses the
    // updater's default URL.
    if (source != loaded.cfg->end() && *source == "url" && url != loaded.cfg->end() &&
        url->is_string()) {
      urls.emplace_back("updates", url->get<std::string>());
    } else if (source == loaded.cfg->end() || *source != "disabled") {
      urls.emplace_back("updates", options.updater.gitea_api_url);
    }
  }
  for (const std::string& folder : folders) {
    out +=
        "  " + (folder.empty() ? std::string(".") : folder) + ": " + free_space_of(folder) + "\n";
  }
  out += "\nProxy:\n";
  bool any_url = false;
  for (const auto& [what, url] : urls) {
    if (url.empty()) continue;
    any_url = true;
    // The proxy text is masked like a setting, because a proxy may carry user:password.
    out += "  " + what + " " + redact_url(url) + ": " +
           mask_setting_text(proxy_settings_text(url)) + "\n";
  }
  if (!any_url) out += "  no server is configured\n";
  out += "\nClock:\n";
  bool clock_known = false;
  for (const CheckItem& item : check_items) {
    if (item.item != "clock") continue;
    out += "  " + check_line(item) + "\n";
    clock_known = true;
  }
  if (options.status != nullptr) {
    // A null offset means no measurement was taken, so it is skipped.
    if (const auto offset = options.status->get(kClockOffsetKey); offset && !offset->is_null()) {
      out += "  the running agent measured: " + offset->dump() + "\n";
      clock_known = true;
    }
  }
  if (!clock_known) out += "  not measured: no server answered with its time\n";
  return out;
}

}  // namespace

bool secret_setting_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  // Example: "ProxyPassword" and "api_key" both match, because the lower-cased name only has to
  // contain a word.
  return std::any_of(std::begin(kSecretWords), std::end(kSecretWords),
                     [&](const char* word) { return lower.find(word) != std::string::npos; });
}

// The top level starts as not secret, and key names decide from there down.
ordered_json mask_settings(const ordered_json& settings) { return mask_value(settings, false); }

std::string mask_url_passwords(std::string_view text) {
  std::string out(text);
  // From the end, so earlier offsets stay valid.
  std::vector<std::pair<size_t, size_t>> found;
  each_url_password(text, [&](size_t at, size_t len) { found.emplace_back(at, len); });
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    out.replace(it->first, it->second, kMaskedSecret);
  }
  return out;
}

std::vector<std::string> settings_secrets(const ordered_json& settings) {
  std::vector<std::string> secrets;
  collect_secrets(settings, false, secrets);
  // Empty values are removed; scrub would skip them anyway for their length.
  secrets.erase(std::remove_if(secrets.begin(), secrets.end(),
                               [](const std::string& s) { return s.empty(); }),
                secrets.end());
  // Longest first: a secret that holds a shorter one is masked whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

TailLines read_tail_lines(const std::string& path, size_t max_lines, size_t max_line_chars,
                          size_t max_read_bytes) {
  TailLines tail;
  std::error_code ec;
  const fs::path p = utf8_path(path);
  if (fs::is_directory(p, ec)) {
    tail.error = path + " is a folder";
    return tail;
  }
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    tail.error = path + (fs::exists(p, ec) ? " cannot be opened" : " does not exist");
    return tail;
  }
  // The size comes from seeking to the end; a negative tellg means the stream cannot report its
  // position.
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) {
    tail.error = path + " cannot be read";
    return tail;
  }
  tail.file_bytes = static_cast<uint64_t>(size);
  const std::streamoff start =
      std::max<std::streamoff>(0, size - static_cast<std::streamoff>(max_read_bytes));
  std::string data(static_cast<size_t>(size - start), '\0');
  in.seekg(start);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // The buffer shrinks to what was actually read, in case the file shrank after its size was
  // taken.
  data.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));

  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at < data.size()) {
    size_t end = data.find_first_of("\r\n", at);
    if (end == std::string::npos) {
      lines.emplace_back(data.data() + at, data.size() - at);
      break;
    }
    lines.emplace_back(data.data() + at, end - at);
    // CR LF counts as one line end, and a lone CR or LF as one each. A line end at the very end of
    // the data adds no empty line.
    at = end + (data[end] == '\r' && end + 1 < data.size() && data[end + 1] == '\n' ? 2 : 1);
  }
  size_t first = 0;
  // The window's first line began before it (unless a line end sits just before the window,
  // which cannot be told without reading further; one line lost is the price of a bound).
  if (start > 0 && !lines.empty()) first = 1;
  // Example: with 10 lines, first 1 and max_lines 5, first becomes 5, so the last five are kept.
  // Otherwise a window that began mid-file held too few lines, and window_cut records that.
  if (lines.size() - first > max_lines) {
    first = lines.size() - max_lines;
  } else if (start > 0) {
    tail.window_cut = true;
  }
  for (size_t i = first; i < lines.size(); ++i) {
    std::string line = utf8_replace_invalid(lines[i]);
    // The length is counted in code points after replacement, so each U+FFFD counts as one
    // character.
    const size_t chars = utf8_to_code_points(line).size();
    if (chars > max_line_chars) {
      // Example: a 1200-character line with a limit of 1000 keeps 1000 characters and notes "200
      // more characters".
      line = utf8_prefix(line, max_line_chars) + "\u2026 [" +
             std::to_string(chars - max_line_chars) + " more characters]";
    }
    tail.lines.push_back(std::move(line));
  }
  return tail;
}

std::string diagnostics_text(const DiagnosticsOptions& options, const Clock& clock) {
  // The settings are loaded once, and the settings, log, states and environment sections all read
  // the result.
  const LoadedSettings loaded = load_settings(options.config_path);
  std::vector<CheckItem> check_items;
  std::string doc =
      "Varnock diagnostics\n"
      "Secrets of the settings are masked as " +
      std::string(kMaskedSecret) + ". No event file is included.\n";
  doc +=
      section("Version, platform and system", identity_section(options, clock), kSmallSectionBytes);
  doc += section("Check report (varnock-agent --check)", check_section(options, check_items),
                 kSmallSectionBytes);
  // The status and settings sections get the larger cap because they hold JSON dumps.
  doc += section("Status", status_section(options), kSettingsSectionBytes);
  doc += section("Settings (config.json, secrets masked)",
                 settings_section(options.config_path, loaded), kSettingsSectionBytes);
  const std::string log_file = log_file_of(loaded);
  doc += section("Agent log", log_section(log_file), kLogSectionBytes);
  doc += section("Rotated logs", rotated_section(log_file), kSmallSectionBytes);
  // The cap is one KiB over the setup log's read window, to leave room for its path line.
  doc += section("Setup log", setup_log_section(), kSetupLogBytes + kKiB);
  doc += section("Forward states", states_section(options, loaded), kSmallSectionBytes);
  doc += section("Free space, proxy and clock", environment_section(options, loaded, check_items),
                 kSmallSectionBytes);
  // Whatever a section quoted (an error text, a log line), no secret of the settings stays.
  if (loaded.cfg) doc = scrub(std::move(doc), settings_secrets(*loaded.cfg));
  doc = hide_json_excerpts(std::move(doc));
  // The whole document is capped once more at kDiagnosticsMaxBytes, on a character boundary.
  return capped(std::move(doc), kDiagnosticsMaxBytes);
}

std::string default_diagnostics_path(TimePoint now) {
  const LocalDateTime local = to_local(now);
  const std::string stamp = format_local(local);  // "YYYY-MM-DD HH:MM:SS"
  std::string compact;
  // "2024-03-01 07:05:09" becomes "20240301-070509": the space turns into a dash and the other
  // separators are dropped.
  for (const char c : stamp) {
    if (c == ' ') {
      compact += '-';
    } else if (c != '-' && c != ':') {
      compact += c;
    }
  }
  // The stamp has whole seconds, so two saves in the same second get the same name.
  return join_path(platform::documents_folder(), "varnock-diagnostics-" + compact + ".txt");
}

DiagnosticsSaved save_diagnostics(const std::string& path, const DiagnosticsOptions& options,
                                  const Clock& clock) {
  DiagnosticsSaved saved;
  saved.path = path;
  const std::string text = diagnostics_text(options, clock);
  // On failure, written stays false and error names the failing path and its reason.
  if (const auto failure = platform::replace_file_atomically(path, text)) {
    saved.error = "cannot write " + failure->path + ": " + failure->error.message();
    return saved;
  }
  saved.written = true;
  return saved;
}

}  // namespace varnock
