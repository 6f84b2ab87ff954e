/*
 * Turns the status record into a fixed list of agent parts, each a name, a state word and a
 * reason, and renders that list two ways: a line of name=state pairs and the heartbeat's "agent"
 * JSON object. Each part's helper reads its own keys and falls back to a default word when a key
 * is absent, so a fresh record still yields a word for every part ("unknown", "disabled" or "ok").
 * agent_parts fixes the order of the parts, and both renderings keep it. Nothing here writes to
 * the record.
 */
#include "agent/agent_state.h"

#include "agent/clock_offset.h"
#include "agent/config.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/platform.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

// Gives an empty string for a non-object, a missing member or a non-string member alike, so
// callers need only test for empty.
std::string text_in(const ordered_json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads one setting from the configuration copy stored under kCfgKey; empty when there is no copy
// or the setting is not text.
std::string setting_text(const StatusRecord& state, const char* key) {
  const auto cfg = state.get(kCfgKey);
  return cfg ? text_in(*cfg, key) : std::string();
}

// A paused note outranks any status. "ready" reports unknown. A "fail" without a reason takes one
// from the last pass's error count: errors 3 gives "3 upload(s) failed in the last pass". Any
// other status passes through, and its reason is dropped when it is "ok".
AgentPart qmr_part(const StatusRecord& state) {
  const std::string status = state.text(kQmrStatusKey, "disabled");
  const std::string reason = state.text(kQmrReasonKey);
  if (const std::string paused = state.text(kQmrPausedKey); !paused.empty()) {
    return {"qmr", "paused", paused};
  }
  if (status == "ready") return {"qmr", "unknown", "no forward pass yet"};
  if (status == "fail" && reason.empty()) {
    const ordered_json counts = state.get(kLastForwardCountsKey).value_or(nullptr);
    const auto it = counts.is_object() ? counts.find("errors") : counts.end();
    if (it != counts.end() && it->is_number_integer()) {
      return {"qmr", "fail",
              std::to_string(it->get<int64_t>()) + " upload(s) failed in the last pass"};
    }
    return {"qmr", "fail", "forwarding failed"};
  }
  return {"qmr", status, status == "ok" ? std::string() : reason};
}

// A mirror record counts only when its state is set and not "disabled". With none counted the part
// is disabled; with all counted ones ok it is ok. Otherwise it fails with each failing record's
// reason, joined by "; ", e.g. "heartbeat: <reason>; events: <reason>".
AgentPart mirror_part(const StatusRecord& state) {
  std::vector<std::string> failures;
  bool any = false;
  for (const auto& [key, what] :
       {std::pair{kMirrorApiStatusKey, "heartbeat"}, std::pair{kMirrorQmrStatusKey, "events"}}) {
    const ordered_json v = state.get(key).value_or(nullptr);
    const std::string s = text_in(v, "state");
    if (s.empty() || s == "disabled") continue;
    any = true;
    if (s != "ok") failures.push_back(std::string(what) + ": " + text_in(v, "reason"));
  }
  if (!any) return {"mirror", "disabled", ""};
  if (failures.empty()) return {"mirror", "ok", ""};
  std::string reason;
  for (const auto& f : failures) reason += (reason.empty() ? "" : "; ") + f;
  return {"mirror", "fail", reason};
}

// A recorded update check wins. Without one, update_source reads as disabled after trimming and
// lowercasing (" Disabled " counts); anything else gives unknown.
AgentPart update_part(const StatusRecord& state) {
  const ordered_json v = state.get(kUpdateStateKey).value_or(nullptr);
  if (const std::string s = text_in(v, "state"); !s.empty()) {
    return {"update", s, s == "ok" ? std::string() : text_in(v, "reason")};
  }
  if (ascii_lower(trim_text(setting_text(state, "update_source"))) == "disabled") {
    return {"update", "disabled", ""};
  }
  return {"update", "unknown", "no update check yet"};
}

// A logged problem outranks the setting. enable_logging disables the log only when it is present
// and read_boolean finds it false, so a missing setting leaves "ok".
AgentPart log_part(const StatusRecord& state) {
  if (const std::string problem = state.text(kLogProblemKey); !problem.empty()) {
    return {"log", "warning", problem};
  }
  const auto cfg = state.get(kCfgKey);
  if (cfg && cfg->is_object()) {
    const auto it = cfg->find("enable_logging");
    if (it != cfg->end() && !read_boolean(*it)) return {"log", "disabled", ""};
  }
  return {"log", "ok", ""};
}

// Before any offset has been measured the clock is unknown; a measured offset within the limit is
// ok.
AgentPart clock_part(const StatusRecord& state) {
  if (const auto warning = clock_offset_warning(state)) return {"clock", "warning", *warning};
  return {"clock", state.has(kClockOffsetKey) ? "ok" : "unknown", ""};
}

AgentPart disk_part(const StatusRecord& state) {
  const ordered_json v = state.get(kDiskSpaceKey).value_or(nullptr);
  if (!v.is_object()) return {"disk", "unknown", ""};
  if (const auto warning = low_disk_warning(v)) return {"disk", "warning", *warning};
  return {"disk", "ok", ""};
}

}  // namespace

// Reads free_bytes only when it is an unsigned integer and below kLowDiskBytes (100 MiB). The
// amount is in whole MiB rounded down: 52428800 bytes gives "only 50 MiB free where <path> lies".
std::optional<std::string> low_disk_warning(const ordered_json& disk_space) {
  if (!disk_space.is_object()) return std::nullopt;
  const auto it = disk_space.find("free_bytes");
  if (it == disk_space.end() || !it->is_number_unsigned()) return std::nullopt;
  const uint64_t free = it->get<uint64_t>();
  if (free >= kLowDiskBytes) return std::nullopt;
  return "only " + std::to_string(free / (1024 * 1024)) + " MiB free where " +
         text_in(disk_space, "path") + " lies";
}

// An empty heartbeat status counts as ok, and only "fail" carries a reason. The push order here is
// the order of the words and of the members in the heartbeat.
std::vector<AgentPart> agent_parts(const StatusRecord& state) {
  std::vector<AgentPart> parts;
  const std::string api = state.text(kApiStatusKey);
  parts.push_back({"heartbeat", api.empty() ? "ok" : api,
                   api == "fail" ? "the last heartbeat did not arrive" : ""});
  parts.push_back(qmr_part(state));
  if (const std::string held = state.text(kHistoryHeldKey); !held.empty()) {
    parts.push_back({"history", "warning", held});
  } else {
    parts.push_back({"history", "ok", ""});
  }
  parts.push_back(mirror_part(state));
  if (const std::string root = state.text(kThordataMissingKey); !root.empty()) {
    parts.push_back({"thordata", "warning", "THORDATA folder " + root + " not found"});
  } else {
    parts.push_back({"thordata", "ok", ""});
  }
  parts.push_back(update_part(state));
  parts.push_back(log_part(state));
  parts.push_back(clock_part(state));
  parts.push_back(disk_part(state));
  return parts;
}

// A fresh record gives
// "qmr=disabled;history=ok;mirror=disabled;thordata=ok;update=unknown;log=ok;clock=unknown;disk=unknown;",
// with every pair ending in a semicolon, the last one included.
std::string agent_state_words(const StatusRecord& state) {
  std::string words;
  for (const AgentPart& part : agent_parts(state)) {
    if (part.name == "heartbeat") continue;
    words += part.name + "=" + part.state + ";";
  }
  return words;
}

ordered_json agent_member(const StatusRecord& state) {
  ordered_json agent = ordered_json::object();
  agent["version"] = VERSION;
  agent["platform"] = platform_name();
  for (const AgentPart& part : agent_parts(state)) {
    ordered_json p = ordered_json::object();
    p["state"] = part.state;
    // Reasons are cut by cut_outside_text to kAgentReasonChars (300) before they go out.
    if (!part.reason.empty()) p["reason"] = cut_outside_text(part.reason, kAgentReasonChars);
    if (part.name == "qmr") {
      p["last_event_sent"] = state.get(kLastEventSentKey).value_or(nullptr);
      const ordered_json counts = state.get(kLastForwardCountsKey).value_or(nullptr);
      if (counts.is_object() && counts.value("scanned", ordered_json()).is_number_integer() &&
          counts.value("forwarded", ordered_json()).is_number_integer()) {
        // Pending is scanned minus forwarded, floored at zero: 10 and 7 give 3, while 10 and 12
        // give 0. It is null when either count is missing or not an integer.
        p["pending"] = std::max<int64_t>(
            counts["scanned"].get<int64_t>() - counts["forwarded"].get<int64_t>(), 0);
      } else {
        p["pending"] = nullptr;
      }
    } else if (part.name == "clock") {
      const ordered_json v = state.get(kClockOffsetKey).value_or(nullptr);
      // Null when no offset has been measured yet.
      p["offset_seconds"] = v.is_object() ? v.value("seconds", ordered_json()) : ordered_json();
    } else if (part.name == "disk") {
      const ordered_json v = state.get(kDiskSpaceKey).value_or(nullptr);
      p["free_bytes"] = v.is_object() ? v.value("free_bytes", ordered_json()) : ordered_json();
    }
    agent[part.name] = std::move(p);
  }
  return agent;
}

const char* platform_name() {
  // Under Wine the Windows build is what runs, and says so.
  return platform::windows_host() ? "windows" : "linux";
}

}  // namespace varnock
