#include "forwarder/diagnostics.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "core/json_text.h"

namespace varnock {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

// Shared so that a message being delivered keeps its sink alive while another thread swaps it.
std::shared_ptr<const DiagSink>& current_sink() {
  static std::shared_ptr<const DiagSink> sink;
  return sink;
}

std::string as_str(const nlohmann::json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>();
  return py_repr(v);
}

std::string as_int(const nlohmann::json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "1" : "0";
  if (v.is_number_integer() || v.is_number_unsigned()) return v.dump();
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    if (std::isfinite(d)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.0f", d);
      return buf;
    }
  }
  return as_str(v);
}

thread_local DiagThreadEcho* thread_echo = nullptr;

}  // namespace

DiagThreadEcho::DiagThreadEcho(std::function<void(const std::string&)> echo)
    : echo_(std::move(echo)), previous_(thread_echo) {
  thread_echo = this;
}

DiagThreadEcho::~DiagThreadEcho() { thread_echo = previous_; }

std::string format_diag(std::string_view fmt, const std::vector<nlohmann::json>& args) {
  std::string out;
  out.reserve(fmt.size() + 32 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    const char conversion = fmt[i + 1];
    if (conversion == '%') {
      out += '%';
      ++i;
      continue;
    }
    if ((conversion != 's' && conversion != 'd' && conversion != 'r') || next >= args.size()) {
      out += c;
      continue;
    }
    const nlohmann::json& arg = args[next++];
    out += conversion == 's' ? as_str(arg) : conversion == 'd' ? as_int(arg) : py_repr(arg);
    ++i;
  }
  return out;
}

void forwarder_log(DiagLevel level, std::string_view message) {
  if (level == DiagLevel::Warning && thread_echo != nullptr && thread_echo->echo_) {
    try {
      thread_echo->echo_(std::string(message));
    } catch (...) {
      // The echo is a copy; the channel still gets the message.
    }
  }
  std::shared_ptr<const DiagSink> sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
    if (!sink) {
      if (level != DiagLevel::Warning) return;
      std::string line(message);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
      return;
    }
  }
  (*sink)(level, std::string(message));
}

DiagSink set_diag_sink(DiagSink sink) {
  std::lock_guard lock(sink_mutex());
  std::shared_ptr<const DiagSink> previous = std::move(current_sink());
  current_sink() = sink ? std::make_shared<const DiagSink>(std::move(sink)) : nullptr;
  return previous ? *previous : DiagSink();
}

DiagCapture::DiagCapture() {
  previous_ = set_diag_sink([this](DiagLevel level, const std::string& text) {
    std::lock_guard lock(mutex_);
    messages_.push_back({level, text});
  });
}

DiagCapture::~DiagCapture() { set_diag_sink(std::move(previous_)); }

std::vector<DiagCapture::Message> DiagCapture::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<std::string> DiagCapture::texts(DiagLevel level) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& m : messages_) {
    if (m.level == level) out.push_back(m.text);
  }
  return out;
}

void DiagCapture::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

}  // namespace varnock
