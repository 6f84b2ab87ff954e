#pragma once
// The agent's own state in one place, read from the status record: the heartbeat's "agent"
// member, the tray's warning lines and what the console shows all come from here, so they say
// the same thing. Any thread (reads the record only).
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/status_record.h"

namespace varnock {

// Free space below this, where the log or a forward state lies, is a warning.
inline constexpr uint64_t kLowDiskBytes = 100ull * 1024 * 1024;
// A reason in the "agent" member is cut to this many characters.
inline constexpr size_t kAgentReasonChars = 300;

// One part of the agent: its state word ("ok", "fail", "paused", "disabled", "unverified",
// "warning", "unknown") and, when not ok, why.
struct AgentPart {
  // "heartbeat", "qmr", "history", "mirror", "thordata", "update", "log", "clock", "disk"
  std::string name;
  std::string state;
  std::string reason;
};

std::vector<AgentPart> agent_parts(const StatusRecord& state);

// The "agent" member of the heartbeat: version, platform, and one object per part with its
// state, its reason when not ok, and what else is known of it (when the last event went out,
// how many are pending, free space, the clock's offset).
nlohmann::ordered_json agent_member(const StatusRecord& state);

// Each part's name and state word but the heartbeat's own, in one line: what a change of the
// agent's state is judged by (reasons carry numbers that move without anything changing).
std::string agent_state_words(const StatusRecord& state);

// The warning text of the free space record (`disk_space`), nullopt while there is enough.
std::optional<std::string> low_disk_warning(const nlohmann::ordered_json& disk_space);

// "windows" or "linux": the system the program was built for.
const char* platform_name();

}  // namespace varnock
