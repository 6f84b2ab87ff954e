#pragma once
// The forwarder's own diagnostic channel "event_forwarder". Nothing configures it, so its
// threshold is warning: a warning goes to standard error as the bare message and a line break,
// in one write; info and debug are discarded. A sink set by tests (DiagCapture) receives every
// level instead. Thread-safe.
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace varnock {

enum class DiagLevel { Debug, Info, Warning };

// printf-style rendering, arguments in order: "%s" text (other values as Python's str would show
// them), "%d" a decimal integer, "%r" a Python-style literal (text quoted and escaped, null as
// None), "%%" a percent sign. Anything else is copied as it stands.
std::string format_diag(std::string_view fmt, const std::vector<nlohmann::json>& args);

void forwarder_log(DiagLevel level, std::string_view message);

template <typename... Args>
void forwarder_warning(std::string_view fmt, const Args&... args) {
  forwarder_log(DiagLevel::Warning, format_diag(fmt, {nlohmann::json(args)...}));
}
template <typename... Args>
void forwarder_info(std::string_view fmt, const Args&... args) {
  forwarder_log(DiagLevel::Info, format_diag(fmt, {nlohmann::json(args)...}));
}
template <typename... Args>
void forwarder_debug(std::string_view fmt, const Args&... args) {
  forwarder_log(DiagLevel::Debug, format_diag(fmt, {nlohmann::json(args)...}));
}

using DiagSink = std::function<void(DiagLevel, const std::string&)>;

// Replaces where messages go and returns the previous sink; an empty sink restores the standard
// behaviour (warnings to standard error, the rest discarded).
DiagSink set_diag_sink(DiagSink sink);

// While one lives, warnings raised on the thread that made it also go to `echo`, besides where the
// channel sends them (the agent loop puts them in its log, which a tray user can read). The
// newest on a thread wins; the one before comes back when it ends. Lives on one thread only.
class DiagThreadEcho {
 public:
  explicit DiagThreadEcho(std::function<void(const std::string&)> echo);
  ~DiagThreadEcho();
  DiagThreadEcho(const DiagThreadEcho&) = delete;
  DiagThreadEcho& operator=(const DiagThreadEcho&) = delete;

 private:
  friend void forwarder_log(DiagLevel level, std::string_view message);
  std::function<void(const std::string&)> echo_;
  DiagThreadEcho* previous_;
};

// Collects every message of the channel while it lives, then puts the previous sink back.
class DiagCapture {
 public:
  struct Message {
    DiagLevel level;
    std::string text;
  };
  DiagCapture();
  ~DiagCapture();
  DiagCapture(const DiagCapture&) = delete;
  DiagCapture& operator=(const DiagCapture&) = delete;

  std::vector<Message> messages() const;
  std::vector<std::string> texts(DiagLevel level) const;
  std::vector<std::string> warnings() const { return texts(DiagLevel::Warning); }
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
  DiagSink previous_;
};

}  // namespace varnock
