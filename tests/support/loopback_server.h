#pragma once
// Servers on 127.0.0.1 for tests that talk HTTP: an in-process cpp-httplib server on a free port,
// a raw TCP listener for faults a real HTTP server does not make (never answering, closing or
// resetting without a reply, a hand-written reply), and the reference server `varnock-devserver`
// started as a process on a free port. Each stops in its destructor.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "temp_dir.h"

namespace varnock::test {

class LoopbackServer {
 public:
  // `setup` registers the handlers before the server starts accepting.
  explicit LoopbackServer(const std::function<void(httplib::Server&)>& setup);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  httplib::Server& server() { return server_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

enum class RawBehaviour {
  NeverAnswer,         // reads the request and keeps the connection open without a byte back
  CloseWithoutReply,   // reads the request, then closes the connection cleanly
  ResetAfterRequest,   // reads the request, then resets the connection
  SendReplyThenClose,  // reads the request, writes the given bytes, then closes
  // Answers a connection's first request with the given bytes and keeps it open; resets it when a
  // second request comes on it (a kept-alive connection the server dropped as the request came).
  AnswerOnceThenResetOnReuse,
};

class RawLoopbackServer {
 public:
  explicit RawLoopbackServer(RawBehaviour behaviour, std::string reply = {});
  ~RawLoopbackServer();
  RawLoopbackServer(const RawLoopbackServer&) = delete;
  RawLoopbackServer& operator=(const RawLoopbackServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void run();

  RawBehaviour behaviour_;
  std::string reply_;
  std::intptr_t listen_socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A loopback port on which nothing listens (bound once and released), for refused connections.
int unused_loopback_port();

// `varnock-devserver` as a child process on a free loopback port. Unless `args` names its own
// "--data", the server keeps its files in a temporary folder owned by this object.
class DevServerProcess {
 public:
  explicit DevServerProcess(std::vector<std::string> args = {});
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  int port() const { return port_; }
  std::string base_url() const;
  std::string data_dir() const { return data_dir_; }
  Process& process() { return *process_; }

 private:
  std::unique_ptr<TempDir> own_data_;
  std::string data_dir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// What the reference server at `base_url` has received (GET /api/state: "heartbeats", "events",
// "import_requests"); an empty object when it gives no such answer within 10 s.
nlohmann::ordered_json dev_server_state(const std::string& base_url);

// Parses "listening on http://HOST:PORT" from the reference server's first output line.
std::optional<int> parse_listening_port(const std::string& output);

}  // namespace varnock::test
