/*
 * Test servers on 127.0.0.1. LoopbackServer runs an httplib server on a background thread, and
 * RawLoopbackServer drives raw sockets to give one chosen faulty reaction to each complete
 * request. DevServerProcess starts varnock-devserver and learns its port from the program's
 * output, and dev_server_state reads that server's /api/state as JSON. Each server gets a free
 * port at construction and stops in its destructor, joining its thread or ending its process.
 */
#include "loopback_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include "platform/http.h"
#include "platform_support.h"

namespace varnock::test {

namespace {

const char* const kHost = "127.0.0.1";

// True once `data` holds a whole request: the head and as many body bytes as it announces.
bool request_complete(const std::string& data) {
  // Without a blank line the head has not all arrived yet.
  const auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return false;
  std::string head = data.substr(0, head_end);
  // Lower-casing matches Content-Length whatever its case; searching with the leading newline
  // skips the request line.
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t length = 0;
  const auto pos = head.find("\ncontent-length:");
  // 16 is the length of "\ncontent-length:". With no such header the body counts as empty; for
  // example, a head ending at offset 100 with length 5 is complete at 109 bytes.
  if (pos != std::string::npos) length = std::stoul(head.substr(pos + 16));
  return data.size() >= head_end + 4 + length;
}

}  // namespace

LoopbackServer::LoopbackServer(const std::function<void(httplib::Server&)>& setup) {
  // A client that keeps its connection open holds up stop() for this long.
  server_.set_keep_alive_timeout(1);
  setup(server_);
  // Port 0 means binding failed, and then no thread is started.
  port_ = server_.bind_to_any_port(kHost);
  if (port_ <= 0) throw std::runtime_error("cannot bind the loopback server");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackServer::~LoopbackServer() {
  server_.stop();
  thread_.join();
}

std::string LoopbackServer::base_url() const {
  return "http://" + std::string(kHost) + ":" + std::to_string(port_);
}

RawLoopbackServer::RawLoopbackServer(RawBehaviour behaviour, std::string reply)
    : behaviour_(behaviour), reply_(std::move(reply)) {
  // The listening socket and its port exist before the thread starts, so base_url() works right
  // away.
  listen_socket_ = listen_on_loopback(&port_);
  thread_ = std::thread([this] { run(); });
}

RawLoopbackServer::~RawLoopbackServer() {
  // run() checks stop_ once per round, and each round waits on the sockets with a time-out of 20,
  // so join() returns soon after.
  stop_ = true;
  thread_.join();
  // Closed only after the thread has ended, so run() never waits on a closed socket.
  close_socket(listen_socket_);
}

std::string RawLoopbackServer::base_url() const {
  return "http://" + std::string(kHost) + ":" + std::to_string(port_);
}

void RawLoopbackServer::run() {
  // data collects the bytes of the current request, handled stops a second reaction to that
  // request, and answered counts replies for AnswerOnceThenResetOnReuse.
  struct Connection {
    Socket socket;
    std::string data;
    bool handled = false;
    int answered = 0;
  };
  std::vector<Connection> conns;
  while (!stop_) {
    // Index 0 of readable is the listening socket and index i is conns[i - 1].
    std::vector<Socket> sockets{listen_socket_};
    for (const auto& c : conns) sockets.push_back(c.socket);
    const std::vector<bool> readable = wait_readable(sockets, 20);
    if (readable[0]) {
      const Socket s = accept_connection(listen_socket_);
      if (s != kNoSocket) {
        ++connections_;
        // Added after readable was computed, so the loop below does not reach it until the next
        // round.
        conns.push_back({s, {}});
      }
    }
    for (size_t i = 1; i < readable.size(); ++i) {
      if (!readable[i]) continue;
      Connection& c = conns[i - 1];
      char buf[4096];
      const std::ptrdiff_t n = receive_some(c.socket, buf, sizeof buf);
      // The peer closed or the read failed; the connection is dropped at the end of the round.
      if (n <= 0) {
        close_socket(c.socket);
        c.socket = kNoSocket;
        continue;
      }
      c.data.append(buf, static_cast<size_t>(n));
      // Bytes after the first complete request are kept but get no further reaction.
      if (c.handled || !request_complete(c.data)) continue;
      c.handled = true;
      switch (behaviour_) {
        case RawBehaviour::NeverAnswer:
          // The socket stays open and silent, so the client waits until its own time-out.
          break;
        case RawBehaviour::CloseWithoutReply:
          close_socket(c.socket);
          c.socket = kNoSocket;
          break;
        case RawBehaviour::ResetAfterRequest:
          reset_socket(c.socket);
          c.socket = kNoSocket;
          break;
        case RawBehaviour::SendReplyThenClose:
          send_bytes(c.socket, reply_);
          // Ending the sending side before closing lets the client read the whole reply and then
          // the end of the stream.
          shutdown_sending(c.socket);
          close_socket(c.socket);
          c.socket = kNoSocket;
          break;
        case RawBehaviour::AnswerOnceThenResetOnReuse:
          if (c.answered++ == 0) {
            send_bytes(c.socket, reply_);
            // Cleared so the same connection can carry a second request, which then gets a reset
            // instead of a reply.
            c.data.clear();
            c.handled = false;
          } else {
            reset_socket(c.socket);
            c.socket = kNoSocket;
          }
          break;
      }
    }
    // Removal waits until the whole readable list is handled, so indexes stay aligned during the
    // round.
    conns.erase(std::remove_if(conns.begin(), conns.end(),
                               [](const Connection& c) { return c.socket == kNoSocket; }),
                conns.end());
  }
  for (const auto& c : conns) close_socket(c.socket);
}

int unused_loopback_port() {
  int port = 0;
  // Binding with the port left to the system and closing at once gives a port on which nothing is
  // listening.
  close_socket(listen_on_loopback(&port));
  return port;
}

nlohmann::ordered_json dev_server_state(const std::string& base_url) {
  HttpClient client;
  HttpRequest request;
  request.url = base_url + "/api/state";
  request.timeout_seconds = 10;
  const HttpResult result = client.send(request);
  // A transport error, a non-200 status or a body that is not an object all give an empty object,
  // which callers test for.
  if (!result.ok() || result.response()->status != 200) return nlohmann::ordered_json::object();
  auto state = nlohmann::ordered_json::parse(result.response()->body, nullptr, false);
  return state.is_object() ? state : nlohmann::ordered_json::object();
}

std::optional<int> parse_listening_port(const std::string& output) {
  const std::string marker = "listening on http://";
  const auto pos = output.find(marker);
  if (pos == std::string::npos) return std::nullopt;
  const auto colon = output.find(':', pos + marker.size());
  const auto line_end = output.find('\n', pos);
  // A colon only on a later line, or no line end yet, means the line is incomplete.
  if (colon == std::string::npos || line_end == std::string::npos || colon > line_end) {
    return std::nullopt;
  }
  try {
    return std::stoi(output.substr(colon + 1, line_end - colon - 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

DevServerProcess::DevServerProcess(std::vector<std::string> args) {
  // A caller's --data folder is used as given; otherwise an owned temporary folder lives as long
  // as this object.
  auto data = std::find(args.begin(), args.end(), "--data");
  if (data != args.end() && std::next(data) != args.end()) {
    data_dir_ = *std::next(data);
  } else {
    own_data_ = std::make_unique<TempDir>();
    data_dir_ = own_data_->str();
    args.insert(args.end(), {"--data", data_dir_});
  }
  if (std::find(args.begin(), args.end(), "--port") == args.end()) {
    args.insert(args.end(), {"--port", "0"});
  }
  ProcessOptions options;
  options.args = args;
  process_ = std::make_unique<Process>(built_program("varnock-devserver"), options);
  std::optional<int> port;
  // Stops early if the server exits, in which case port stays empty and the constructor throws
  // with both outputs.
  wait_until(
      [&] {
        port = parse_listening_port(process_->stdout_text());
        return port.has_value() || !process_->running();
      },
      std::chrono::seconds(20));
  if (!port) {
    throw std::runtime_error("varnock-devserver did not report its port: " +
                             process_->stdout_text() + process_->stderr_text());
  }
  port_ = *port;
}

DevServerProcess::~DevServerProcess() {
  process_->send_signal(SIGTERM);
  // The second wait collects the process after kill(), or returns at once if it had already ended.
  if (!process_->wait(std::chrono::seconds(5))) process_->kill();
  process_->wait(std::chrono::seconds(5));
}

std::string DevServerProcess::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace varnock::test
