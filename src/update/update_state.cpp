#include "update/update_state.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "core/json_text.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/files.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

std::string folder_of(const std::string& path) { return path_text(utf8_path(path).parent_path()); }

const ordered_json* member(const ordered_json& doc, const char* key) {
  const auto it = doc.find(key);
  return it == doc.end() || it->is_null() ? nullptr : &*it;
}

std::vector<std::string> digests(const ordered_json& doc, const char* key) {
  std::vector<std::string> out;
  const ordered_json* list = member(doc, key);
  if (list == nullptr) return out;
  if (!list->is_array()) throw std::runtime_error(std::string("\"") + key + "\" is not a list");
  for (const ordered_json& item : *list) {
    if (!item.is_string())
      throw std::runtime_error(std::string("\"") + key + "\" holds a non-text");
    add_refused(out, item.get<std::string>());
  }
  return out;
}

std::string text(const ordered_json& doc, const char* key) {
  const ordered_json* value = member(doc, key);
  if (value == nullptr) return {};
  if (!value->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
  return value->get<std::string>();
}

}  // namespace

std::string update_state_path(const std::string& config_path) {
  return join_path(folder_of(config_path), "update_state.json");
}

std::string swap_result_path(const std::string& state_path) {
  return join_path(folder_of(state_path), "update_swap_result.txt");
}

void add_refused(std::vector<std::string>& list, const std::string& sha256) {
  if (sha256.empty() || std::find(list.begin(), list.end(), sha256) != list.end()) return;
  list.push_back(sha256);
  if (list.size() > kMostRefusedDigests) {
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMostRefusedDigests));
  }
}

std::chrono::seconds backoff_after(int attempts, std::chrono::seconds first,
                                   std::chrono::seconds longest) {
  if (attempts <= 0) return std::chrono::seconds{0};
  std::chrono::seconds backoff = first;
  for (int i = 1; i < attempts && backoff < longest; ++i) backoff *= 2;
  return std::min(backoff, longest);
}

UpdateState read_update_state(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(utf8_path(path), ec) && !ec) return {};
  const WholeFile file = read_whole_file(path);
  if (file.error) throw std::runtime_error("cannot read " + path + ": " + file.error.message());
  if (!file.ok()) throw std::runtime_error(path + " starts with a byte-order mark");
  ordered_json doc;
  try {
    doc = parse_ordered_json_unique_keys(file.bytes);
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(path + " is not JSON: " + json_error_text(e.what()));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + " is ambiguous: " + e.what());
  }
  if (!doc.is_object()) throw std::runtime_error(path + " is not a JSON object");
  UpdateState state;
  try {
    if (const ordered_json* attempts = member(doc, "attempts")) {
      if (!attempts->is_number_integer() || attempts->get<int64_t>() < 0 ||
          attempts->get<int64_t>() > 1000) {
        throw std::runtime_error("\"attempts\" is not a small whole number");
      }
      state.attempts = attempts->get<int>();
    }
    if (const ordered_json* after = member(doc, "next_attempt_after")) {
      if (!after->is_number_integer()) {
        throw std::runtime_error("\"next_attempt_after\" is not whole seconds since 1970");
      }
      state.next_attempt_after = TimePoint{std::chrono::seconds{after->get<int64_t>()}};
    }
    state.refused_downloads = digests(doc, "refused_downloads");
    state.refused_entries = digests(doc, "refused_entries");
    state.swap_from_version = text(doc, "swap_from_version");
    state.last_swap = text(doc, "last_swap");
  } catch (const std::exception& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  return state;
}

void write_update_state(const std::string& path, const UpdateState& state) {
  ordered_json doc = ordered_json::object();
  doc["attempts"] = state.attempts;
  if (state.next_attempt_after) {
    doc["next_attempt_after"] = std::chrono::duration_cast<std::chrono::seconds>(
                                    state.next_attempt_after->time_since_epoch())
                                    .count();
  } else {
    doc["next_attempt_after"] = nullptr;
  }
  doc["refused_downloads"] = state.refused_downloads;
  doc["refused_entries"] = state.refused_entries;
  doc["swap_from_version"] = state.swap_from_version;
  doc["last_swap"] = state.last_swap;
  if (const auto failure =
          platform::replace_file_atomically(path, json_pretty_crlf(doc) + "\r\n")) {
    throw std::runtime_error("cannot write " + failure->path + ": " + failure->error.message());
  }
}

std::optional<SwapReport> read_swap_report(const std::string& result_path) {
  std::error_code ec;
  if (!std::filesystem::exists(utf8_path(result_path), ec)) return std::nullopt;
  const WholeFile file = read_whole_file(result_path);
  if (!file.ok()) return std::nullopt;
  // The script writes one line; the command interpreter may add a space before its line end.
  const std::string line = trim_text(file.bytes.substr(0, file.bytes.find_first_of("\r\n")));
  SwapReport report;
  if (line == "ok") {
    report.ok = true;
  } else if (line.rfind("busy ", 0) == 0) {
    report.busy_program = trim_text(line.substr(5));
  } else {
    report.busy_program = "a program of the installation";
  }
  return report;
}

void publish_update_state(StatusRecord& state, std::string_view word, const std::string& reason) {
  nlohmann::ordered_json value = {{"state", word}};
  if (!reason.empty()) value["reason"] = reason;
  state.set(kUpdateStateKey, std::move(value));
}

}  // namespace varnock
