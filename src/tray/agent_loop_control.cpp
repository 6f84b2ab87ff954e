/*
 * Runs agent loop runs on detached, counted threads and swaps their stop signals under one mutex.
 * start_background_thread raises a process-wide count before it spawns a thread, and lowers it
 * only after the body has ended, its captures have been dropped and its done signal has been set;
 * wait_for_background_threads waits for that count to reach zero. AgentLoopControl gives each run
 * its own copies of the loop, the shared record and the current signal. Stopping sets that signal
 * and then waits on the run's done signal outside the lock, and restarts go one at a time under a
 * second mutex.
 */
#include "tray/agent_loop_control.h"

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "agent/agent_loop.h"
#include "platform/threads.h"

namespace varnock {

namespace {

// Never destroyed: a detached thread may still count itself out while the program ends.
struct BackgroundThreads {
  std::mutex mutex;
  std::condition_variable none_left;
  int running = 0;
};
BackgroundThreads& background_threads() {
  // Allocated with new and never deleted, so no static destructor runs while a detached thread may
  // still lock this mutex.
  static auto* const kThreads = new BackgroundThreads;
  return *kThreads;
}

}  // namespace

std::shared_ptr<StopSignal> start_background_thread(const std::string& name,
                                                    std::function<void()> body) {
  auto done = std::make_shared<StopSignal>();
  BackgroundThreads& threads = background_threads();
  // Capturing by reference is sound because the registry is never destroyed; reaching zero wakes
  // every waiter.
  const auto count_out = [&threads] {
    std::lock_guard lock(threads.mutex);
    if (--threads.running == 0) threads.none_left.notify_all();
  };
  {
    // Counted before the thread exists, so a wait that begins right after this call cannot see
    // zero while the body is still about to run.
    std::lock_guard lock(threads.mutex);
    ++threads.running;
  }
  try {
    std::thread([name, body = std::move(body), done, count_out]() mutable {
      platform::set_thread_name(name);
      try {
        body();
      } catch (...) {
      }
      body = nullptr;  // what the body holds goes before the thread counts as ended
      // Set before counting out: once a wait sees zero, every done signal of those threads is
      // already set.
      done->set();
      count_out();
    }).detach();
  } catch (...) {
    count_out();  // no thread was started
    throw;
  }
  return done;
}

bool wait_for_background_threads(std::chrono::duration<double> timeout) {
  BackgroundThreads& threads = background_threads();
  std::unique_lock lock(threads.mutex);
  // The predicate form handles spurious wakeups; false means the timeout passed with threads still
  // counted.
  return threads.none_left.wait_for(lock, timeout, [&] { return threads.running == 0; });
}

void reset_for_restart(StatusRecord& state) {
  state.set(kStatusKey, "starting");
  state.set(kUnitsKey, nlohmann::ordered_json::array());
  state.set(kLastScanKey, nullptr);
  state.set(kLastErrorKey, nullptr);
}

AgentLoopControl::AgentLoopControl(Loop loop, std::chrono::duration<double> stop_wait)
    : loop_(std::move(loop)), stop_wait_(stop_wait) {
  if (!loop_) {
    loop_ = [](StatusRecord& state, std::shared_ptr<StopSignal> stop) {
      run_watcher(state, std::move(stop));
    };
  }
}

AgentLoopControl::~AgentLoopControl() { close(); }

std::shared_ptr<StopSignal> AgentLoopControl::stop_event() const {
  std::lock_guard lock(mutex_);
  return stop_event_;
}

bool AgentLoopControl::running() const {
  std::lock_guard lock(mutex_);
  // A null run_done_ (never started, or forgotten by stop_watcher) reads as not running.
  return run_done_ && !run_done_->is_set();
}

void AgentLoopControl::start_watcher() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  // A set signal is never reused: a loop that still runs keeps its own.
  if (stop_event_->is_set()) stop_event_ = std::make_shared<StopSignal>();
  // The copies keep the loop, the record and the signal alive in the thread even after this
  // control is gone; the previous run_done_ is replaced.
  run_done_ = start_background_thread(
      "watcher", [loop = loop_, state = state_, stop = stop_event_] { loop(*state, stop); });
}

void AgentLoopControl::stop_watcher() {
  std::shared_ptr<StopSignal> done;
  {
    std::lock_guard lock(mutex_);
    stop_event_->set();
    // The run is taken out under the lock and waited on without it, so other callers are not
    // blocked; the wait returns after stop_wait_ even if the run ignores its signal.
    done = std::exchange(run_done_, nullptr);
  }
  if (done) done->wait_for(stop_wait_);
}

void AgentLoopControl::restart_watcher() {
  std::lock_guard restart(restart_mutex_);
  // stop_watcher takes mutex_ itself, so it runs before mutex_ is locked here.
  stop_watcher();
  {
    std::lock_guard lock(mutex_);
    // A close() during the stop wait ends the restart here, with no reset and no start.
    if (closed_) return;
    stop_event_ = std::make_shared<StopSignal>();
  }
  reset_for_restart(*state_);
  start_watcher();
}

void AgentLoopControl::close() {
  std::lock_guard lock(mutex_);
  // Only sets the signal and never waits, so the destructor does not block.
  closed_ = true;
  stop_event_->set();
}

}  // namespace varnock
