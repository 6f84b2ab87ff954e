#include "forwarder/state_location.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "core/json_text.h"
#include "core/message_quotes.h"
#include "core/paths.h"
#include "forwarder/forward_state.h"
#include "forwarder/state_journal.h"
#include "platform/files.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;

nlohmann::ordered_json read_record(const std::string& config_folder) {
  std::string text;
  const std::error_code ec =
      platform::read_file_chunks(join_path(config_folder, kStatePathsFile), 1 << 16,
                                 [&text](const char* data, size_t n) { text.append(data, n); });
  if (ec) return nlohmann::ordered_json::object();
  auto record = nlohmann::ordered_json::parse(text, nullptr, false);
  // A damaged record only means that no move can be made; it is written anew.
  return record.is_object() ? record : nlohmann::ordered_json::object();
}

std::string describe(const std::error_code& ec, const std::string& path) {
  return ec.message() + ": " + quoted_as_typed(path);
}

}  // namespace

std::string recorded_state_path(const std::string& config_folder, const std::string& role) {
  const auto record = read_record(config_folder);
  const auto it = record.find(role);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool record_state_path(const std::string& config_folder, const std::string& role,
                       const std::string& path) {
  auto record = read_record(config_folder);
  if (record.value(role, std::string()) == path) return true;
  record[role] = path;
  nlohmann::json sorted = record;  // keys in order, as every file Varnock writes
  return !platform::replace_file_atomically(join_path(config_folder, kStatePathsFile),
                                            json_pretty_crlf(sorted));
}

bool state_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(utf8_path(path), ec) || fs::exists(utf8_path(path + kStateJournalSuffix), ec);
}

std::optional<std::string> move_state(const std::string& from, const std::string& to) {
  // A journal left by a crash is folded into its file first, so one file moves.
  if (fs::exists(utf8_path(from + kStateJournalSuffix))) {
    ForwardState old(from);
    if (!old.save()) return old.save_error();
  }
  // A hold on the history goes first: the state must never arrive without it.
  const std::string held_from = from + kHeldHistorySuffix;
  std::string held_bytes;
  const std::error_code held_error = platform::read_file_chunks(
      held_from, 1 << 16,
      [&held_bytes](const char* data, size_t n) { held_bytes.append(data, n); });
  const bool held = !held_error;
  if (held) {
    if (auto failure = platform::replace_file_atomically(to + kHeldHistorySuffix, held_bytes)) {
      return describe(failure->error, failure->path);
    }
  }
  // Whoever records the new place afterwards relies on the move having reached the disk in both
  // folders: a move lost to a power cut would leave the new place empty (everything sent again),
  // and a name that came back in the old folder would be taken for current by a move back.
  if (platform::rename_durably(from, to)) {
    // Another drive: a complete copy first, then the old file goes.
    std::string bytes;
    if (auto read_error = platform::read_file_chunks(
            from, 1 << 20, [&bytes](const char* data, size_t n) { bytes.append(data, n); })) {
      return describe(read_error, from);
    }
    if (auto failure = platform::replace_file_atomically(to, bytes)) {
      return describe(failure->error, failure->path);
    }
    if (auto ec = platform::remove_durably(from)) return describe(ec, from);
  }
  // A journal whose removal failed at the fold is all in the file by now.
  const std::string old_journal = from + kStateJournalSuffix;
  if (auto ec = platform::remove_durably(old_journal)) return describe(ec, old_journal);
  if (held) {
    if (auto ec = platform::remove_durably(held_from)) return describe(ec, held_from);
  }
  return std::nullopt;
}

std::string remember_seeded_state(const std::string& state_path, const std::string& config_folder,
                                  const std::string& primary_path, const std::string& mirror_path) {
  std::string roles;
  for (const auto& [role, path] :
       {std::pair{"primary", primary_path}, std::pair{"mirror", mirror_path}}) {
    std::error_code ec;
    if (!fs::equivalent(utf8_path(path), utf8_path(state_path), ec)) continue;
    if (!record_state_path(config_folder, role, path)) {
      return "[seed] note: could not record where this state lies in " +
             join_path(config_folder, kStatePathsFile);
    }
    roles += roles.empty() ? role : std::string(" and ") + role;
  }
  if (!roles.empty()) return "[seed] recorded as the agent's " + roles + " forward state";
  return "[seed] note: the agent's settings keep the primary forward state at " + primary_path +
         "; it uses this file only once it is there or qmr_state_file names it";
}

}  // namespace varnock
