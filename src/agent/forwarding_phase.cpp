#include "agent/forwarding_phase.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "agent/config.h"
#include "agent/console.h"
#include "agent/once_while_repeats.h"
#include "agent/qmr_health.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/times.h"
#include "forwarder/diagnostics.h"
#include "forwarder/forward_state.h"
#include "forwarder/passes.h"
#include "forwarder/state_location.h"
#include "forwarder/state_lock.h"
#include "log/agent_log.h"
#include "platform/url.h"

namespace varnock {
namespace {

// A restarted loop may start while the old run is still inside a pass. Passes of all runs in
// the process take this lock, so two never write the same state file at once.
std::timed_mutex& pass_mutex() {
  static std::timed_mutex mutex;
  return mutex;
}

// How long a cycle waits for an earlier run's pass to end (the earlier run is fenced, so only
// the upload it has on its way remains) before it leaves the pass to its next cycle.
constexpr auto kPassLockWait = std::chrono::seconds(5);

// The run that owns forwarding in this process: the newest phase constructed.
std::atomic<uint64_t>& newest_run() {
  static std::atomic<uint64_t> run{0};
  return run;
}

uint64_t claim_forwarding() {
  static std::atomic<uint64_t> next{0};
  const uint64_t id = ++next;
  newest_run().store(id);
  return id;
}

// How many passes of this process have ended on each state file. A store loaded at an older
// count misses what another run recorded since, and is loaded again before its next pass.
class PassGenerations {
 public:
  uint64_t current(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
  }
  uint64_t bump(const std::string& path) {
    std::lock_guard lock(mutex_);
    return ++counts_[path];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, uint64_t> counts_;
};

PassGenerations& generations() {
  static PassGenerations g;
  return g;
}

// The forwarding phases alive in this process, for fold_forward_journals.
std::mutex& live_phases_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<ForwardingPhase*>& live_phases() {
  static std::set<ForwardingPhase*> phases;
  return phases;
}

}  // namespace

struct ForwardingPhase::Impl {
  Impl(const RunValues& r, StatusRecord& s, const Clock& c, const StopSignal* st)
      : run(r), state(s), clock(c), stop(st), run_id(claim_forwarding()) {}

  // One server's store. It opens once its file's lock is taken; until then it is paused and says
  // why once per reason.
  struct Store {
    Store(const char* r, const char* t, const char* c, std::string p)
        : role(r), tag(t), console(c), path(std::move(p)) {}
    const char* role;     // "primary" or "mirror"
    const char* tag;      // "[qmr]" or "[mirror]"
    const char* console;  // "[QMR]" or "[MIRROR]"
    std::string path;
    StateFileLock lock;
    std::unique_ptr<ForwardState> store;
    uint64_t generation = 0;
    std::unique_ptr<EventSightings> sightings = std::make_unique<EventSightings>();
  };

  RunValues run;
  StatusRecord& state;
  const Clock& clock;
  const StopSignal* stop;
  const uint64_t run_id;
  std::optional<Store> primary;
  std::optional<Store> mirror;
  std::optional<SteadyPoint> last_pass;
  QmrHealth health{run, state, clock};

  // Why each store (by role) is paused, told once while it stays paused.
  OnceWhileRepeats paused;
  // The history each store (by role) holds since its state was found damaged, told once per
  // hold, and once when it is released.
  OnceWhileRepeats held;

  // The one writer of kHistoryHeldKey: the primary's hold, else the mirror's.
  void show_held_history() {
    std::string shown;
    for (std::optional<Store>* s : {&primary, &mirror}) {
      if (!*s || !(*s)->store) continue;
      Store& store = **s;
      const auto& hold = store.store->held_history();
      if (!hold) {
        if (held.ended(store.role)) {
          log(std::string(store.tag) + " the held history of " + store.path +
              " is released; it goes out now");
        }
        continue;
      }
      if (held.holds(store.role, hold->reason) != OnceWhileRepeats::Change::None) {
        const std::string line = std::string(store.tag) + " " + hold->reason +
                                 " (varnock-forwarder --seed-state, or \"Send Held History\" in "
                                 "the tray menu or varnock-agent --send-held-history)";
        log(line);
        console_line(std::string(store.console) + " " +
                     line.substr(std::string(store.tag).size() + 1));
      }
      if (shown.empty()) shown = hold->reason;
    }
    if (owner()) {
      state.set(kHistoryHeldKey,
                shown.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(shown));
    }
  }

  // Why the primary store's records could not be saved, logged once per reason; its end is
  // logged too.
  OnceWhileRepeats unsaved;

  // The forward state's warnings (a file that does not load or save) go to the agent log too,
  // once while they repeat: a warning is written unless the previous round of the same store
  // gave it as well.
  std::map<std::string, OnceWhileRepeats> warnings;

  class StateWarningsToLog {
   public:
    StateWarningsToLog(Impl& impl, std::string tag)
        : round_(impl.warnings[tag]), echo_([&impl, &round = round_, tag](const std::string& w) {
            if (round.holds(w) == OnceWhileRepeats::Change::Started) {
              impl.log(tag + "forward state: " + w);
            }
          }) {}
    ~StateWarningsToLog() { round_.end_round(); }

   private:
    OnceWhileRepeats& round_;
    DiagThreadEcho echo_;
  };

  void log(const std::string& line) const {
    log_message(run.log_file, run.logging_on, line, clock);
  }

  // A newer run of this process has taken over forwarding.
  bool superseded() const { return newest_run().load() != run_id; }
  // Whether this run may still upload: it is the newest and has not been stopped.
  bool owner() const { return !superseded() && !(stop && stop->is_set()); }

  // The primary's pause is shown by the tray as well; the mirror's is in the log only.
  void pause(Store& s, const std::string& why) {
    if (paused.holds(s.role, why) == OnceWhileRepeats::Change::None) return;
    const std::string line = why + "; forwarding paused";
    log(std::string(s.tag) + " " + line);
    console_line(std::string(s.console) + " " + line);
    if (primary && &s == &*primary && owner()) {
      state.set(kQmrPausedKey, why);
      health.paused(why);
    }
  }

  void resume(Store& s) {
    if (!paused.ended(s.role)) return;
    log(std::string(s.tag) + " forward state can be used again; forwarding resumed");
    if (primary && &s == &*primary && owner()) {
      state.set(kQmrPausedKey, nullptr);
      health.paused("");
    }
  }

  // Takes the lock, brings the state from where it was last used, and opens it. False while
  // paused.
  bool open(Store& s) {
    if (!s.lock.held()) {
      s.lock = lock_state_file(s.path);
      if (s.lock.in_use) return pause(s, state_in_use_text(s.path)), false;
      if (!s.lock.held()) {
        return pause(s, "forward state " + s.path + " cannot be used: " + s.lock.error), false;
      }
    }
    if (!follow_history(s)) return false;
    s.generation = generations().current(s.path);
    auto store = std::make_unique<ForwardState>(s.path, clock);
    if (!store->unreadable_reason().empty()) {
      // What could not be read may hold every entry: nothing is sent until it can be read.
      store->abandon();
      return pause(s, "forward state " + s.path + " cannot be read: " + store->unreadable_reason()),
             false;
    }
    s.store = std::move(store);
    resume(s);
    if (!run.config_folder.empty() && !record_state_path(run.config_folder, s.role, s.path)) {
      log(std::string(s.tag) + " could not record the forward state path in " +
          join_path(run.config_folder, kStatePathsFile));
    }
    return true;
  }

  // The state last used under another path (log_file changed, say) moves here while nothing is
  // here yet, so what was forwarded is not forwarded again.
  bool follow_history(Store& s) {
    if (run.config_folder.empty() || state_exists(s.path)) return true;
    std::string last = recorded_state_path(run.config_folder, s.role);
    if (last.empty() || last == s.path || !state_exists(last)) {
      // Nothing recorded (a state seeded or copied at the default place before the settings
      // moved the log): the state at the default place is the user's history.
      last = std::string(s.role) == "primary" ? run.default_primary_state_path
                                              : run.default_mirror_state_path;
      if (last.empty() || last == s.path || !state_exists(last)) return true;
    }
    const StateFileLock old_lock = lock_state_file(last);
    if (old_lock.in_use) return pause(s, state_in_use_text(last)), false;
    if (!old_lock.held()) {
      return pause(s, "forward state " + last + " cannot be used: " + old_lock.error), false;
    }
    if (const auto error = move_state(last, s.path)) {
      return pause(s, "forward state " + last + " cannot be moved to " + s.path + ": " + *error),
             false;
    }
    // A store of an earlier run still open on the old path must not write it again.
    generations().bump(last);
    log(std::string(s.tag) + " forward state moved from " + last + " to " + s.path);
    return true;
  }

  // Whether no other run of this process has passed on the store's file, or moved it, since the
  // store was loaded.
  static bool still_newest(const Store& s) { return generations().current(s.path) == s.generation; }

  void refresh(Store& s) const {
    if (!still_newest(s)) {
      s.generation = generations().current(s.path);
      s.store->abandon();
      s.store = std::make_unique<ForwardState>(s.path, clock);
    }
  }

  void passed(Store& s) const { s.generation = generations().bump(s.path); }

  ForwardSettings settings(const Store& s, const std::string& prefix) const {
    ForwardSettings f;
    f.sightings = s.sightings.get();
    f.max_age_days = run.max_event_age_days;
    f.quiescence_seconds = run.quiescence_seconds;
    f.missing_report_grace_seconds = run.missing_report_grace_seconds;
    f.timeout = static_cast<double>(run.upload_timeout);
    f.max_per_pass = run.max_forwards_per_pass;
    f.clock = &clock;
    f.still_owner = [this] { return owner(); };
    // The pass keeps the URL's password out of its lines itself.
    f.logger = [this, prefix](const std::string& line) { log(prefix + line); };
    return f;
  }

  // A store folds its journal into its file as it goes, unless another run of this process has
  // used the file since (or is in a pass on it now): that run's entries are in the journal only.
  ~Impl() {
    std::unique_lock lock(pass_mutex(), std::try_to_lock);
    for (std::optional<Store>* s : {&primary, &mirror}) {
      if (!*s || !(*s)->store) continue;
      if (!lock.owns_lock() || superseded() || !still_newest(**s)) {
        (*s)->store->abandon();
      }
      (*s)->store.reset();
    }
  }

  // Under the pass lock: folds the journal of each store that is still the newest on its file.
  void fold_journals() {
    if (superseded()) return;
    for (std::optional<Store>* s : {&primary, &mirror}) {
      if (*s && (*s)->store && still_newest(**s)) {
        (*s)->store->compact();
      }
    }
  }

  // Where a state lies that this run does not open (forwarding off, no mirror) is recorded as
  // well, so a later run that opens it elsewhere takes it along.
  void record_unopened_states() const {
    if (run.config_folder.empty()) return;
    const std::pair<const char*, const std::string*> roles[] = {
        {"primary", primary ? nullptr : &run.primary_state_path},
        {"mirror", mirror ? nullptr : &run.mirror_state_path}};
    for (const auto& [role, path] : roles) {
      if (path && state_exists(*path) && !record_state_path(run.config_folder, role, *path)) {
        log("[cfg] could not record the forward state path in " +
            join_path(run.config_folder, kStatePathsFile));
      }
    }
  }

  bool open_primary();
  bool open_mirror();
  void setup();
  void primary_pass();
  void mirror_pass();
};

bool ForwardingPhase::Impl::open_primary() {
  if (primary->store) return true;
  try {
    StateWarningsToLog to_log(*this, "[qmr] ");
    if (!open(*primary)) return false;
  } catch (const std::exception& e) {
    // Forwarding stays off for this run.
    primary.reset();
    const std::string why = redact_url_in_text(e.what(), run.qmr_url);
    health.init_failed(why);
    state.set(kLastErrorKey, "QMR init failed: " + why);
    log("[qmr] init failed: " + why);
    return false;
  }
  const std::string known = std::to_string(primary->store->count());
  log("[qmr] forwarder ready  url=" + redact_url(run.qmr_url) +
      "  state_file=" + run.primary_state_path + "  known=" + known);
  console_line("[QMR] forwarder ready  url=" + redact_url(run.qmr_url) + "  known=" + known);
  return true;
}

bool ForwardingPhase::Impl::open_mirror() {
  if (mirror->store) return true;
  try {
    StateWarningsToLog to_log(*this, "[mirror] ");
    if (!open(*mirror)) return false;
  } catch (const std::exception& e) {
    mirror.reset();
    log("[mirror] event mirror init failed: " + redact_url_in_text(e.what(), run.mirror_qmr_url));
    return false;
  }
  log("[mirror] event mirror ready  url=" + redact_url(run.mirror_qmr_url) +
      "  state=" + run.mirror_state_path + "  known=" + std::to_string(mirror->store->count()));
  console_line("[MIRROR] event mirror ready  url=" + redact_url(run.mirror_qmr_url));
  return true;
}

void ForwardingPhase::Impl::setup() {
  // A run that the tray restarted may start while the old run is inside a pass: then the stores
  // open (and a state may move) at this run's first pass, once that pass is over.
  std::unique_lock lock(pass_mutex(), std::try_to_lock);
  state.set(kQmrPausedKey, nullptr);
  if (run.forwarding_on && !run.qmr_url.empty()) {
    primary.emplace("primary", "[qmr]", "[QMR]", run.primary_state_path);
    health.setup();
    if (lock.owns_lock()) open_primary();
  } else {
    health.setup();
  }
  state.set(kMirrorQmrStatusKey, nullptr);

  if (primary && !run.mirror_qmr_url.empty()) {
    mirror.emplace("mirror", "[mirror]", "[MIRROR]", run.mirror_state_path);
    if (lock.owns_lock()) open_mirror();
  }

  record_unopened_states();
  if (!run.mirror_api_url.empty()) {
    log("[mirror] heartbeat mirror enabled  url=" + redact_url(run.mirror_api_url));
  }
  state.set(kLastForwardKey, nullptr);
  state.set(kLastForwardCountsKey, nullptr);
  show_held_history();
}

void ForwardingPhase::Impl::primary_pass() {
  StateWarningsToLog to_log(*this, "[qmr] ");
  refresh(*primary);
  const PassOutcome outcome =
      forward_pending(run.thordata_root, run.qmr_url, *primary->store, settings(*primary, ""));
  // Entries recorded before a failure are in the file too; the next run's store must see them.
  passed(*primary);
  if (outcome.end == PassOutcome::End::Superseded) {
    log("[qmr] pass ended early: the agent loop was stopped or restarted");
    return;
  }
  // The status record belongs to the run that took over.
  if (superseded()) return;
  // A save that keeps failing fails every pass the same way: the log says so once, and once
  // more when the state is saved again.
  const bool not_saved = primary->store->has_unsaved_changes();
  if (!not_saved && unsaved.ended(primary->role)) {
    const std::string line = "[qmr] forward state saved again: " + primary->path;
    console_line(line);
    log(line);
  }
  if (!outcome.counts) {
    const std::string why = redact_url_in_text(outcome.failure, run.qmr_url);
    const std::string line = "[qmr] pass failed: " + why;
    console_line(line);
    if (!not_saved || unsaved.holds(primary->role, primary->store->save_error()) !=
                          OnceWhileRepeats::Change::None) {
      log(line);
    }
    health.pass_failed(cut_outside_text(why));
    return;
  }
  const PassCounts& counts = *outcome.counts;
  state.set(kLastForwardKey, format_local_iso(to_local(clock.now())));
  state.set(kLastForwardCountsKey, counts.to_json());
  if (counts.forwarded > 0) state.set(kLastEventSentKey, format_utc_seconds(clock.now()));
  const std::string line = "[qmr] pass scanned=" + std::to_string(counts.scanned) +
                           " forwarded=" + std::to_string(counts.forwarded) +
                           " errors=" + std::to_string(counts.errors) +
                           " with_report=" + std::to_string(counts.with_report);
  console_line(line);
  log(line);
  health.pass_completed(counts.forwarded, counts.errors);
}

void ForwardingPhase::Impl::mirror_pass() {
  StateWarningsToLog to_log(*this, "[mirror] ");
  refresh(*mirror);
  const PassOutcome outcome = mirror_forward_pass(run.thordata_root, run.mirror_qmr_url,
                                                  *mirror->store, settings(*mirror, "[mirror] "));
  passed(*mirror);
  if (!owner()) return;
  // Whatever kept the mirror pass from its end (the mirror unreachable, or a failure) reads the
  // same: the events wait for the mirror's next pass.
  if (!outcome.counts) {
    log("[mirror] forward skipped (unreachable/error): " + redact_url(run.mirror_qmr_url));
    const std::string why = outcome.failure.empty() ? std::string("unreachable") : outcome.failure;
    state.set(kMirrorQmrStatusKey,
              {{"state", "fail"},
               {"reason", cut_outside_text(redact_url_in_text(why, run.mirror_qmr_url))}});
  } else {
    state.set(kMirrorQmrStatusKey,
              {{"state", outcome.counts->errors > 0 ? "fail" : "ok"},
               {"reason", outcome.counts->errors > 0
                              ? std::to_string(outcome.counts->errors) + " upload(s) failed"
                              : std::string()}});
    log("[mirror] pass forwarded=" + std::to_string(outcome.counts->forwarded) +
        " errors=" + std::to_string(outcome.counts->errors));
  }
}

ForwardingPhase::ForwardingPhase(const RunValues& run, StatusRecord& state, const Clock& clock,
                                 const StopSignal* stop)
    : impl_(std::make_unique<Impl>(run, state, clock, stop)) {
  impl_->setup();
  std::lock_guard live(live_phases_mutex());
  live_phases().insert(this);
}

void fold_forward_journals() {
  try {
    std::unique_lock lock(pass_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return;
    std::lock_guard live(live_phases_mutex());
    for (ForwardingPhase* phase : live_phases()) phase->impl_->fold_journals();
  } catch (...) {
  }
}

ForwardingPhase::~ForwardingPhase() {
  // Out of the registry before the stores go, so a fold at the program's end never meets one
  // half destroyed.
  std::lock_guard live(live_phases_mutex());
  live_phases().erase(this);
}

HeldHistoryRelease send_held_history(const std::string& config_path) {
  HeldHistoryRelease out;
  RunValues run;
  try {
    run = compute_run_values(load_config(config_path), folder_part(config_path));
  } catch (const std::exception& e) {
    out.ok = false;
    out.lines.push_back("[qmr] the held history cannot be released: " + std::string(e.what()));
    return out;
  }
  const std::pair<const char*, const std::string*> stores[] = {
      {"[qmr]", &run.primary_state_path}, {"[mirror]", &run.mirror_state_path}};
  for (const auto& [tag, path] : stores) {
    if (path->empty() || !read_held_history(*path)) continue;
    if (const auto error = release_held_history(*path)) {
      out.ok = false;
      out.lines.push_back(std::string(tag) + " the held history of " + *path +
                          " cannot be released: " + *error);
    } else {
      out.lines.push_back(std::string(tag) + " the operator chose to send the held history of " +
                          *path + "; it goes out at the next pass");
    }
  }
  if (out.lines.empty()) out.lines.push_back("[qmr] no forward state holds a history");
  for (const std::string& line : out.lines) log_message(run.log_file, run.logging_on, line);
  return out;
}

void ForwardingPhase::run_cycle() {
  Impl& p = *impl_;
  if (!p.primary || !p.owner()) return;
  // Spaced on the steady clock: a wall clock put back does not hold passes up.
  const SteadyPoint now = p.clock.steady_now();
  if (!interval_passed(p.last_pass, now, static_cast<double>(p.run.forward_interval))) return;
  // An earlier run still inside its pass is fenced and ends after the upload it has on its way;
  // until then this run's scans and heartbeats go on, and the pass waits for a later cycle.
  std::unique_lock lock(pass_mutex(), kPassLockWait);
  if (!lock.owns_lock() || !p.owner()) return;
  // Taken before the pass, so a failing or long pass does not shift the schedule.
  p.last_pass = now;
  // A store paused because another process holds its file tries again at every pass.
  if (p.open_primary()) {
    p.primary_pass();
  }
  if (p.mirror && p.owner() && p.open_mirror()) p.mirror_pass();
  p.show_held_history();
}

}  // namespace varnock
