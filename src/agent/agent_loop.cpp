/*
 * Runs the agent: it reads config.json once, computes the run values and logs them, then repeats a
 * Cycle until the stop signal is set, pausing scan_interval seconds (at least one) between cycles.
 * Each cycle checks the wall clock for a jump, scans the unit folders, prints and logs one line
 * per unit, publishes the units and status to the StatusRecord, and then hands on to the heartbeat
 * phase and the forwarding phase. A missing folder, an unwritable log and low disk space go
 * through a ConditionLog, so the log tells when each begins and when it ends. An exception in a
 * cycle becomes an error status and a [loop-error] line, while a start-up failure ends the run
 * with an error status and a line in the agent log.
 */
#include "agent/agent_loop.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>

#include "agent/agent_state.h"
#include "agent/condition_log.h"
#include "agent/config.h"
#include "agent/console.h"
#include "agent/forwarding_phase.h"
#include "agent/heartbeat.h"
#include "agent/run_values.h"
#include "agent/unit_scan.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/times.h"
#include "log/agent_log.h"
#include "platform/http.h"

namespace varnock {
namespace {

using nlohmann::ordered_json;

// Names under which the ConditionLog tracks each condition; begin and end must use the same name.
const char* const kThordataMissing = "thordata-missing";
const char* const kLogUnwritable = "log-unwritable";
const char* const kLowDisk = "low-disk";

// Free bytes on the drive of `folder`, or of its nearest existing parent; nullopt when unknown.
std::optional<uintmax_t> free_bytes_at(const std::string& folder) {
  // An empty folder stands for the working folder.
  std::error_code ec;
  std::filesystem::path p = utf8_path(folder.empty() ? std::string(".") : folder);
  // Walks up to the nearest existing folder, so a log folder that is not created yet still reports
  // the space on its drive.
  while (!p.empty() && !std::filesystem::exists(p, ec)) {
    // At a root the parent equals the path, so a root that does not exist gives nullopt instead of
    // looping forever.
    if (p == p.parent_path()) return std::nullopt;
    p = p.parent_path();
  }
  // A relative path can walk up to empty, which stands for the working folder.
  if (p.empty()) p = ".";
  const auto info = std::filesystem::space(p, ec);
  // An error, or an available count with every bit set, is treated as unknown.
  if (ec || info.available == static_cast<uintmax_t>(-1)) return std::nullopt;
  return info.available;
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(utf8_path(path), ec);
}

// Capitalised words, as both the console line and the log line print them.
const char* true_false(bool b) { return b ? "True" : "False"; }

std::string pad_right(const std::string& s, size_t width) {
  // Longer text is kept whole, so an id of 8 or more characters is followed only by the single
  // space of " Age:".
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// "ahead by 2 d 3 h 4 min", "back by ...".
std::string describe_jump(std::chrono::seconds jump) {
  // A jump of zero counts as back.
  const bool ahead = jump.count() > 0;
  // To the nearest minute: the two readings lie a cycle's work apart, so a step of two days reads
  // as that, not as 1 d 23 h 59 min.
  int64_t s = ((ahead ? jump.count() : -jump.count()) + 30) / 60 * 60;
  // After the rounding, s holds whole minutes in seconds: 172799 s gives (172799 + 30) / 60 * 60 =
  // 172800 s, so days = 2 and the rest reads 0 h 0 min.
  const int64_t days = s / 86400;
  s %= 86400;
  return std::string(ahead ? "ahead" : "back") + " by " + std::to_string(days) + " d " +
         std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

// One agent cycle, built once per run so that its ConditionLog and WallClockWatch keep their state
// from one cycle to the next. It holds references to the run values, settings, status record and
// clock, all of which must outlive it.
class Cycle {
 public:
  Cycle(const RunValues& run, const Settings& cfg, StatusRecord& state, const Clock& clock)
      : run_(run),
        cfg_(cfg),
        state_(state),
        clock_(clock),
        conditions_(state, [this](const std::string& line) {
          log_message(run_.log_file, run_.logging_on, line, clock_);
        }) {}

  // Prints a line on the console and writes it to the configured agent log.
  void say(const std::string& line) {
    console_line(line);
    log_message(run_.log_file, run_.logging_on, line, clock_);
  }

  // The agent log that cannot be written says so where it can: on the console and in the default
  // log. Low free space where the log or the forward state lies is told in the log.
  void check_log_and_disk() {
    // With logging off there is nothing to report, so any earlier log problem is cleared.
    if (!run_.logging_on) {
      state_.set(kLogProblemKey, nullptr);
    } else if (const auto problem = log_write_problem(run_.log_file)) {
      const std::string line =
          "[log] the agent log cannot be written: " + cut_outside_text(*problem);
      // The console hears of the problem only while conditions_ does not yet report it as on, so
      // it is not printed every cycle.
      if (!conditions_.is_on(kLogUnwritable)) console_line(line);
      // A temporary ConditionLog writes to the default log, because the configured log is the one
      // that fails.
      ConditionLog(state_, [](const std::string& l) {
        log_message(default_log_file(), true, l);
      }).begin(kLogUnwritable, line);
      state_.set(kLogProblemKey, cut_outside_text(*problem));
    } else {
      const std::string line = "[log] the agent log can be written again: " + run_.log_file;
      if (conditions_.is_on(kLogUnwritable)) console_line(line);
      // The recovery line goes to the default log, where the problem was told, and also to the
      // configured log when that is another file.
      ConditionLog(state_, [&](const std::string& l) {
        log_message(default_log_file(), true, l);
        if (default_log_file() != run_.log_file) log_message(run_.log_file, true, l, clock_);
      }).end(kLogUnwritable, line);
      state_.set(kLogProblemKey, nullptr);
    }
    // The log folder always counts; the forward state's folder counts only when forwarding is on
    // with a QMR URL.
    std::vector<std::string> folders = {run_.log_dir};
    if (run_.forwarding_on && !run_.qmr_url.empty()) {
      folders.push_back(folder_part(run_.primary_state_path));
    }
    std::optional<std::pair<uintmax_t, std::string>> fullest;
    for (const std::string& folder : folders) {
      // Keeps the folder with the fewest free bytes and skips folders whose free space is unknown.
      if (const auto free = free_bytes_at(folder); free && (!fullest || *free < fullest->first)) {
        fullest = {*free, folder};
      }
    }
    // When no folder's free space is known, the disk key is cleared and the low-disk condition is
    // left as it is.
    if (!fullest) {
      state_.set(kDiskSpaceKey, nullptr);
      return;
    }
    const ordered_json disk = {{"free_bytes", fullest->first}, {"path", fullest->second}};
    // kLowDiskBytes >> 20 turns the limit from bytes into MiB for the message.
    if (const auto warning = low_disk_warning(disk)) {
      conditions_.begin(kLowDisk, "[disk] less than " + std::to_string(kLowDiskBytes >> 20) +
                                      " MiB free where " + fullest->second +
                                      " lies: the log and the forward state may not be saved");
    } else {
      conditions_.end(kLowDisk,
                      "[disk] enough free space again where " + fullest->second + " lies");
    }
    // The disk record is published whether or not space is low.
    state_.set(kDiskSpaceKey, disk);
  }

  void run(HeartbeatSchedule& heartbeats, HttpClient& http, ForwardingPhase& forwarding,
           FailureNotes& notes) {
    // Checked first, so a wall clock jump of more than 24 hours between two cycles is said before
    // this cycle's lines.
    if (const auto jump = clock_watch_.moved(clock_, std::chrono::hours(24))) {
      say("[clock] The wall clock was set " + describe_jump(*jump) +
          " between two cycles; intervals keep their pace, and the newest rotated logs are kept "
          "whatever their dates");
    }
    const std::string rule(80, '-');
    console_line(rule);
    // Only the console gets this header; the log gets the unit lines.
    console_line("Heartbeat @ " + format_local(to_local(clock_.now())));
    console_line(rule);

    // The pointers sorted below point into this map, which is not changed while they are used.
    UnitMap units = scan_thordata(run_.thordata_root);
    const LocalDateTime now = to_local(clock_.now());
    std::vector<const UnitEntry*> sorted;
    for (const auto& u : units) sorted.push_back(&u);
    // Ordered by id as text, so UM10 and UM123456789 come before UM2.
    std::sort(sorted.begin(), sorted.end(),
              [](const UnitEntry* a, const UnitEntry* b) { return a->unit_id < b->unit_id; });

    ordered_json list = ordered_json::array();
    for (const UnitEntry* u : sorted) {
      // Age in minutes against the local now; the line below splits it into hours and the rest, so
      // 135 gives 2h 15m.
      const int64_t age = age_minutes(now, u->last_call);
      const std::string last = format_local(u->last_call);
      ordered_json entry = ordered_json::object();
      entry["uid"] = u->unit_id;
      entry["age_minutes"] = age;
      entry["last_call"] = last;
      entry["mlg_path"] = u->mlg_path;
      entry["project"] = u->project;
      list.push_back(std::move(entry));
      say(pad_right(u->unit_id, 8) + " Age: " + std::to_string(age / 60) + "h " +
          std::to_string(age % 60) + "m  Last: " + last + "  Project: " + u->project);
    }
    // A folder that is not there is told apart from an empty one: once in the log when it goes
    // missing and once when it is found, every cycle on the console.
    const std::string root = cut_outside_text(run_.thordata_root);
    const std::string missing_line =
        "[info] THORDATA folder " + root + " not found; no units are seen until it exists";
    // The missing folder is said on the console every cycle, but the log gets it only through the
    // condition.
    if (!is_folder(run_.thordata_root)) {
      console_line(missing_line);
      conditions_.begin(kThordataMissing, missing_line);
      state_.set(kThordataMissingKey, run_.thordata_root);
    } else {
      conditions_.end(kThordataMissing, "[info] THORDATA folder " + root + " found");
      state_.set(kThordataMissingKey, nullptr);
      // A folder that exists but holds no units is said every cycle.
      if (units.empty()) say("[info] No Micromate units found in THORDATA");
    }

    // Runs every cycle, so a log that fails or recovers, or space that runs low, is noticed within
    // one interval.
    check_log_and_disk();

    // Published before the heartbeat and forwarding phases, so when either throws, this cycle's
    // units and scan time are still out and the loop's handler overwrites only status and last
    // error.
    state_.set(kStatusKey, "running");
    state_.set(kUnitsKey, std::move(list));
    state_.set(kLastScanKey, format_local_iso(to_local(clock_.now())));
    // A cycle that gets this far clears the previous cycle's error.
    state_.set(kLastErrorKey, nullptr);

    heartbeat_phase(run_, units, cfg_, state_, heartbeats, http, clock_, &notes);
    forwarding.run_cycle();
  }

 private:
  // References to the values owned by run(), which outlive the Cycle.
  const RunValues& run_;
  const Settings& cfg_;
  StatusRecord& state_;
  const Clock& clock_;
  // Condition state kept across cycles; its callback writes to the configured log.
  ConditionLog conditions_;
  // Keeps the last wall clock reading so that the next cycle can measure a jump.
  WallClockWatch clock_watch_;
};

// A start-up failure also goes to the agent log: a tray user has no console. Before the
// settings are read the log is the default one; after, the configured one when it is text.
void fail_start(StatusRecord& state, const std::string& reason, const Settings* cfg,
                const Clock& clock) {
  // The same message goes to the status record and, with a [cfg] prefix, to the log.
  const std::string message = "Config load failed: " + reason;
  state.set(kStatusKey, "error");
  state.set(kLastErrorKey, message);
  std::string log_file = default_log_file();
  bool logging_on = true;
  // Without settings, because the file could not be loaded, the default log is used with logging
  // on.
  if (cfg != nullptr) {
    // A log_file that is not text is ignored, so the default log is kept.
    if (auto it = cfg->find("log_file"); it != cfg->end() && it->is_string()) {
      log_file = it->get<std::string>();
    }
    // enable_logging is honoured here too, so a user who turned logging off gets no start-up line.
    if (auto it = cfg->find("enable_logging"); it != cfg->end()) logging_on = read_boolean(*it);
  }
  log_message(log_file, logging_on, "[cfg] " + message, clock);
}

void run(StatusRecord& state, StopSignal& stop, const Clock& clock) {
  // config.json lies in the agent's configuration folder, which log_dir_of and compute_run_values
  // also take as a base.
  const std::string folder = config_folder(ConfigReader::Agent);
  const std::string config_path = join_path(folder, "config.json");

  // Resets only this run's keys, so values from an earlier run do not show while other keys in the
  // record are left as they are.
  state.set(kStatusKey, "starting");
  state.set(kUnitsKey, ordered_json::array());
  state.set(kLastScanKey, nullptr);
  state.set(kLastErrorKey, nullptr);
  state.set(kLogDirKey, nullptr);
  state.set(kCfgKey, ordered_json::object());
  state.set(kUpdateAvailableKey, false);

  Settings cfg;
  try {
    cfg = load_config(config_path);
  } catch (const std::exception& e) {
    // There are no settings to read yet, so the failure goes to the default log.
    fail_start(state, e.what(), nullptr, clock);
    return;
  }
  // Published as soon as it loads, so a later start-up failure still shows the settings that were
  // read.
  state.set(kCfgKey, cfg);
  if (auto it = cfg.find("log_file"); it != cfg.end() && it->is_string()) {
    // log_dir is set only for a textual log_file, resolved against the configuration folder.
    state.set(kLogDirKey, log_dir_of(it->get<std::string>(), folder));
  }

  RunValues run;
  try {
    run = compute_run_values(cfg, folder);
  } catch (const std::exception& e) {
    // The settings did load, so the failure goes to the log they name when it is text.
    fail_start(state, e.what(), &cfg, clock);
    return;
  }

  // An api_url of only spaces is not empty, so it counts as on.
  const bool api_on = !run.api_url.empty();
  const bool qmr_on = run.forwarding_on && !run.qmr_url.empty();
  log_message(run.log_file, run.logging_on,
              "[cfg] THORDATA_PATH=" + run.thordata_root +
                  " SCAN_INTERVAL=" + std::to_string(run.scan_interval) +
                  "s API_INTERVAL=" + std::to_string(run.api_interval) +
                  "s API=" + true_false(api_on) + " QMR=" + true_false(qmr_on),
              clock);
  // Rotated logs are pruned once at start-up, and only when the retention is a whole number of
  // days.
  if (run.log_retention_days) {
    keep_rotated_logs(run.log_file, *run.log_retention_days, clock);
  } else {
    log_message(run.log_file, run.logging_on,
                "[cfg] log_retention_days is not a whole number of days; rotated logs are kept",
                clock);
  }
  // The console line leaves out the API interval, which only the log line shows.
  console_line("[CFG] THORDATA_PATH=" + run.thordata_root +
               "  SCAN_INTERVAL=" + std::to_string(run.scan_interval) +
               "s  API=" + true_false(api_on) + "  QMR=" + true_false(qmr_on));

  for (const std::string& note : unknown_setting_notes(cfg)) {
    log_message(run.log_file, run.logging_on, "[cfg] " + note, clock);
  }
  if (const auto note = unknown_zone_note(cfg)) {
    log_message(run.log_file, run.logging_on, *note, clock);
  }
  // The phases and the HTTP client are built once and live across all cycles.
  ForwardingPhase forwarding(run, state, clock, &stop);
  FailureNotes notes(
      [&](const std::string& line) { log_message(run.log_file, run.logging_on, line, clock); },
      clock);
  HeartbeatSchedule heartbeats;
  HttpClient http;
  // A hand-edited interval of zero or less must not make the loop spin.
  const auto pause = std::chrono::duration<double>(std::max<int64_t>(run.scan_interval, 1));

  // A single Cycle for the whole run keeps the condition and clock-watch state between cycles.
  Cycle cycle(run, cfg, state, clock);
  // A stop set before the loop starts means that no cycle runs and the status stays "starting".
  while (!stop.is_set()) {
    try {
      cycle.run(heartbeats, http, forwarding, notes);
    } catch (const std::exception& e) {
      cycle.say(std::string("[loop-error] ") + e.what());
      state.set(kStatusKey, "error");
      state.set(kLastErrorKey, e.what());
    } catch (...) {
      cycle.say("[loop-error] unknown error");
      state.set(kStatusKey, "error");
      state.set(kLastErrorKey, "unknown error");
    }
    // wait_for returns true when stop is set during the pause, so a long interval does not delay
    // stopping.
    if (stop.wait_for(pause)) return;
  }
}

}  // namespace

void run_watcher(StatusRecord& state, std::shared_ptr<StopSignal> stop_event, const Clock& clock) {
  // A null signal is replaced by a new one that nothing else holds.
  if (!stop_event) stop_event = std::make_shared<StopSignal>();
  try {
    run(state, *stop_event, clock);
  } catch (const std::exception& e) {
    // Only a failure outside the cycles gets here (e.g. no memory for the set-up).
    state.set(kStatusKey, "error");
    state.set(kLastErrorKey, e.what());
  } catch (...) {
    state.set(kStatusKey, "error");
    state.set(kLastErrorKey, "unknown error");
  }
}

}  // namespace varnock
