#pragma once
// Control of the agent loop for the tray: starts `run_watcher` on a background thread "watcher"
// with the record and the current stop signal, stops it (waiting a bounded time) and restarts it
// with a fresh signal after the four status keys of a restart are reset. Loop threads are never
// joined without a bound: one that outlives its wait is left to finish its cycle and end on its
// own set signal. Every member may be called from any thread.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/status_record.h"
#include "core/stop_signal.h"

namespace varnock {

// Starts `body` on a detached thread named `name`. The returned signal is set when `body` has
// returned (or thrown; the exception is dropped).
std::shared_ptr<StopSignal> start_background_thread(const std::string& name,
                                                    std::function<void()> body);

// Waits at most `timeout` until no thread of start_background_thread runs its body; true when
// none does. The tray leaves agent loops to end on their set signals; a test that is about to
// take away their folders or environment waits for them first.
bool wait_for_background_threads(std::chrono::duration<double> timeout);

// The keys a restart resets: `status` "starting", `units` empty, `last_scan` and `last_error`
// none. No other key is touched.
void reset_for_restart(StatusRecord& state);

class AgentLoopControl {
 public:
  using Loop = std::function<void(StatusRecord&, std::shared_ptr<StopSignal>)>;

  // `loop` runs one agent loop run (run_watcher by default); `stop_wait` bounds the wait for a
  // run to end when it is stopped.
  explicit AgentLoopControl(Loop loop = {},
                            std::chrono::duration<double> stop_wait = std::chrono::seconds(10));
  // Sets the current run's signal; does not wait for the run.
  ~AgentLoopControl();
  AgentLoopControl(const AgentLoopControl&) = delete;
  AgentLoopControl& operator=(const AgentLoopControl&) = delete;

  // The record every run reports into; lives as long as the last thread that uses it.
  StatusRecord& state() { return *state_; }
  const StatusRecord& state() const { return *state_; }
  std::shared_ptr<StopSignal> stop_event() const;
  // True while a run started here has not returned yet (the current one only).
  bool running() const;

  // Starts a run with the current signal (a fresh one when the current one is already set).
  // Does nothing after close().
  void start_watcher();
  // Sets the current signal and waits up to the stop wait for the run to end; forgets the run
  // either way.
  void stop_watcher();
  // Stop, fresh signal, reset of the four keys, start. Restarts never overlap each other.
  void restart_watcher();
  // Sets the current signal and refuses every later start: the program is ending.
  void close();

 private:
  Loop loop_;
  std::chrono::duration<double> stop_wait_;
  std::shared_ptr<StatusRecord> state_ = std::make_shared<StatusRecord>();
  std::mutex restart_mutex_;
  mutable std::mutex mutex_;  // guards the three below; never held while waiting
  std::shared_ptr<StopSignal> stop_event_ = std::make_shared<StopSignal>();
  std::shared_ptr<StopSignal> run_done_;  // the current run's end, or none
  bool closed_ = false;
};

}  // namespace varnock
