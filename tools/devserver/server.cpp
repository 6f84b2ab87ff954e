/*
 * Implements the reference server on cpp-httplib: routes for health, heartbeats, multipart event
 * imports, published updates and a state view, backed by DevStore, plus HTML and text views of the
 * store. FaultingServer replaces httplib's per-connection loop. It rewrites the import request's
 * Content-Type before the body is read, and for stalling faults it reads the request, then drops,
 * holds or trickles the connection. Delays and error statuses run inside the route handlers
 * through Impl::apply_fault. A post-routing handler stamps each answer's Date header, and a logger
 * prints one line per request under a mutex.
 */
#include "devserver/server.h"

#include <arpa/inet.h>
#include <date/date.h>
#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "devserver/multipart.h"

namespace varnock::devserver {

using nlohmann::ordered_json;

namespace {

const char* const kHeartbeatPath = "/api/series4/heartbeat";
const char* const kImportPath = "/db/import/idf_file";
// Where the import route finds the multipart type (see prepare()).
const char* const kMultipartTypeHeader = "X-Devserver-Multipart-Type";
// A connection carries at most five requests; the fifth is marked as the last one.
constexpr int kKeepAliveMaxCount = 5;
// Both the readiness wait for each socket read or write and the idle time allowed between
// kept-alive requests.
constexpr int kTimeoutMs = 5000;
// A heartbeat is three levels deep; this leaves room for what a test may send.
constexpr int kMaxHeartbeatDepth = 64;

std::string json_text(const ordered_json& j) {
  // Compact output; invalid UTF-8 in strings is replaced instead of throwing, so stored documents
  // always render.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

void answer_json(httplib::Response& res, int status, const ordered_json& body) {
  res.status = status;
  res.set_content(json_text(body), "application/json");
}

// True only when poll reports readiness within the timeout; a timeout or a poll error gives false.
bool wait_socket(int sock, short events, int timeout_ms) {
  pollfd p{sock, events, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

// The accepted connection as cpp-httplib reads and writes it.
class SocketStream final : public httplib::Stream {
 public:
  explicit SocketStream(int sock) : sock_(sock) {}
  using httplib::Stream::write;
  // Each read or write first waits up to 5 s, so a silent peer makes the call return -1 instead of
  // blocking.
  bool is_readable() const override { return wait_socket(sock_, POLLIN, kTimeoutMs); }
  bool is_writable() const override { return wait_socket(sock_, POLLOUT, kTimeoutMs); }
  ssize_t read(char* ptr, size_t size) override {
    if (!is_readable()) return -1;
    return recv(sock_, ptr, size, 0);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE; send reports an error
    // instead.
    return send(sock_, ptr, size, MSG_NOSIGNAL);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // getpeername and getsockname share one signature, so this single template fills in either
  // address.
  template <typename F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // On failure ip and port are left as the caller passed them.
    if (get(sock_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    }
    // For a family other than IPv4 or IPv6, ip becomes empty and port is left unchanged.
    ip = buf;
  }
  int sock_;
};

// Thrown from prepare() to abandon a request; process_and_close_socket catches it and closes the
// socket without httplib writing any answer.
struct DropConnection {};

const char* const kUpdateFilePrefix = "/api/updates/varnock/";

// The file that an update-file address names, or "" for any other address. Plain names only:
// nothing outside the updates folder, no hidden files.
std::string update_file_name(const std::string& path) {
  const std::string prefix = kUpdateFilePrefix;
  // rfind at position 0 acts as a prefix test.
  if (path.rfind(prefix, 0) != 0) return {};
  const std::string name = path.substr(prefix.size());
  // For example, "/api/updates/varnock/varnock.exe" gives "varnock.exe", while ".." and ".env"
  // fail on the leading dot and "a/b" fails on '/'.
  if (name.empty() || name.front() == '.') return {};
  for (const char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
    if (!plain) return {};
  }
  return name;
}

bool is_release_list(const std::string& path) {
  // regex_match needs the whole path to match, with exactly one owner segment, such as
  // "/api/v1/repos/x/varnock/releases".
  static const std::regex kList(R"(/api/v1/repos/[^/]+/varnock/releases)");
  return std::regex_match(path, kList);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::error_code ec;
  // Directories, missing paths and filesystem errors all give nullopt; the error_code form keeps
  // the check from throwing.
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  // bad() catches a read failure part-way through; reading to the end of the file does not set it.
  if (in.bad()) return std::nullopt;
  return out.str();
}

}  // namespace

// cpp-httplib's server with its connection loop taken over, for two things its handlers cannot
// do: drop a connection without any reply, and hand the import route the raw multipart bytes
// (httplib would parse multipart bodies itself, leniently, before the route sees them).
class FaultingServer final : public httplib::Server {
 public:
  explicit FaultingServer(const DevServerOptions& options) : options_(options) {}

  // prepare() and Impl::apply_fault both call this, so stalls, delays and error statuses hit the
  // same set of requests.
  bool fault_applies(const httplib::Request& req) const {
    // GET /health is hit only by the All scope.
    if (req.method == "GET" && req.path == "/health")
      return options_.fault_scope == FaultScope::All;
    // Update paths count only when an updates folder is set, which is also the only case in which
    // their routes exist.
    if (req.method == "GET" && !options_.updates_dir.empty()) {
      const std::string name = update_file_name(req.path);
      const bool listing = is_release_list(req.path);
      // Updates covers the release list and every update file, version.txt included.
      if (options_.fault_scope == FaultScope::Updates) return listing || !name.empty();
      if (options_.fault_scope == FaultScope::Downloads) {
        // The program files alone: the version file and a release's manifests answer.
        return !name.empty() && name != "version.txt" && !name.ends_with(".manifest");
      }
    }
    // Only the two POST routes remain. Every other GET, including /api/state and the page, falls
    // through to false here.
    if (req.method != "POST") return false;
    const bool import = req.path == kImportPath, heartbeat = req.path == kHeartbeatPath;
    switch (options_.fault_scope) {
      case FaultScope::Imports:
        return import;
      case FaultScope::Heartbeats:
        return heartbeat;
      case FaultScope::Both:
      // All is Both plus GET /health, which was handled above.
      case FaultScope::All:
        return import || heartbeat;
      case FaultScope::Updates:
      case FaultScope::Downloads:
        return false;
    }
    return false;
  }

 private:
  // Each turn waits for a request, then lets httplib read and answer it, with prepare() called
  // between the headers and the body. A DropConnection, a failed request or a connection the
  // client closed ends the loop.
  bool process_and_close_socket(socket_t sock) override {
    SocketStream strm(sock);
    bool ret = true;
    for (int count = kKeepAliveMaxCount; count > 0; --count) {
      if (!wait_for_request(sock)) break;
      bool connection_closed = false;
      try {
        // count == 1 tells httplib that this is the last request the connection will carry.
        ret = process_request(strm, count == 1, connection_closed,
                              [&](httplib::Request& req) { prepare(req, strm); });
      } catch (const DropConnection&) {
        ret = false;
      }
      if (!ret || connection_closed) break;
    }
    // SHUT_RDWR before close ends the connection for the peer even while another descriptor still
    // refers to the socket.
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ret;
  }

  // Waits for the next request on a kept-alive connection; gives up when the server stops.
  bool wait_for_request(int sock) {
    // Polls in 50 ms slices for up to kTimeoutMs and checks the listening socket between slices,
    // so stop() is not held up for 5 s by an idle kept-alive connection.
    for (int waited = 0; waited < kTimeoutMs; waited += 50) {
      if (svr_sock_ == INVALID_SOCKET) return false;
      if (wait_socket(sock, POLLIN, 50)) return true;
    }
    return false;
  }

  // Runs once the request line and headers are read, before the body.
  void prepare(httplib::Request& req, httplib::Stream& strm) {
    // For the import route, the client's type moves to kMultipartTypeHeader and Content-Type
    // becomes application/octet-stream, so httplib keeps the body as raw bytes in req.body.
    if (req.path == kImportPath) {
      const auto it = req.headers.find("Content-Type");
      if (it != req.headers.end()) {
        const std::string type = it->second;
        // httplib's headers are a multimap, so the old entry is erased first; otherwise a second
        // Content-Type would sit beside the new one.
        req.headers.erase(it);
        req.headers.emplace("Content-Type", "application/octet-stream");
        req.headers.emplace(kMultipartTypeHeader, type);
      }
    }
    // Delay-only and fail-status faults are left to the route handlers; only the three
    // connection-level modes act here.
    const bool stalls = options_.close_without_reply || options_.never_answer || options_.trickle;
    if (!(stalls && fault_applies(req))) return;
    // Take the whole request first, so the client sees the fault while it waits for the
    // answer, not while it sends.
    size_t left = 0;
    try {
      // A missing or non-numeric Content-Length leaves left at 0, so no body is drained.
      left = std::stoul(req.get_header_value("Content-Length"));
    } catch (const std::exception&) {
    }
    char buf[8192];
    while (left > 0) {
      // Reads at most 8 KiB at a time and stops early at the end of the stream or after 5 s of
      // silence.
      const ssize_t n = strm.read(buf, std::min(left, sizeof buf));
      if (n <= 0) break;
      left -= static_cast<size_t>(n);
    }
    // The stalling modes never reach a route handler, so the delay that apply_fault would add is
    // applied here.
    if (options_.delay_seconds > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(options_.delay_seconds));
    }
    if (options_.trickle) {
      const auto [head, body] = trickled_answer(req);
      trickle_answer(strm.socket(), head, body);
    } else if (options_.never_answer) {
      hold_silently(strm.socket());
    }
    // Every stalling mode ends here: close-without-reply at once, trickle after its last byte, and
    // never-answer once the peer leaves or the server stops.
    throw DropConnection{};
  }

  // The listening socket reads as INVALID_SOCKET once the server is stopping.
  bool stopping() const { return svr_sock_ == INVALID_SOCKET; }

  // The client is gone once its side reads as closed (or failed).
  static bool peer_closed(int sock) {
    // A zero timeout makes this a non-blocking check; no pending input means the client is still
    // connected.
    if (!wait_socket(sock, POLLIN, 0)) return false;
    char byte = 0;
    // MSG_PEEK leaves any byte the client sent in place; 0 (an orderly close) or -1 (an error)
    // means the client is gone.
    return recv(sock, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }

  // Keeps the connection open without a byte of answer until the client gives up or the server
  // stops.
  void hold_silently(int sock) {
    // Checks every 50 ms.
    while (!stopping() && !peer_closed(sock)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // What a trickled request gets: an update file as published, its head sent at once (a
  // download that has begun and then crawls), anything else "{}" sent whole one byte a second.
  std::pair<std::string, std::string> trickled_answer(const httplib::Request& req) const {
    std::string type = "application/json";
    std::string body = "{}";
    bool file = false;
    const std::string name = update_file_name(req.path);
    // A readable update file goes out as octet-stream with its own length; a missing file falls
    // back to the "{}" answer.
    if (!name.empty()) {
      if (auto content = read_whole_file(std::filesystem::path(options_.updates_dir) / name)) {
        body = std::move(*content);
        type = "application/octet-stream";
        file = true;
      }
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    // For a file, only the body crawls. Otherwise the whole answer crawls: the 89-byte head plus
    // "{}" is 91 bytes, about 91 s.
    if (file) return {head, body};
    return {"", head + body};
  }

  // `head` at once, then `slow` one byte a second, while the client listens.
  void trickle_answer(int sock, const std::string& head, const std::string& slow) {
    // A short or failed send of the head abandons the answer.
    if (!head.empty() &&
        send(sock, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      return;
    }
    for (const char byte : slow) {
      if (send(sock, &byte, 1, MSG_NOSIGNAL) != 1) return;
      // The one-second pause is taken in 50 ms steps, so a departing client or a stopping server
      // ends the trickle within about 50 ms.
      for (int waited = 0; waited < 1000; waited += 50) {
        if (stopping() || peer_closed(sock)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  DevServerOptions options_;
};

struct DevServer::Impl {
  // Members are built in declaration order: options, then the store opened on the data folder,
  // then the server with its own copy of the options.
  explicit Impl(const DevServerOptions& o) : options(o), store(o.data_dir), server(o) {}
  DevServerOptions options;
  DevStore store;
  FaultingServer server;
  // Serializes the logger's output lines, which httplib's worker threads may write at the same
  // time.
  std::mutex log_mutex;

  // The configured failure for a faulted request; true when it answered.
  bool apply_fault(const httplib::Request& req, httplib::Response& res) {
    if (!server.fault_applies(req)) return false;
    // The delay applies whether or not a status follows, so --delay alone only slows the real
    // answer.
    if (options.delay_seconds > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(options.delay_seconds));
    }
    // With fail_status 0 no error answer is given, and the route answers normally after any delay.
    if (options.fail_status == 0) return false;
    res.status = options.fail_status;
    res.set_content("<html><body><h1>" + std::to_string(options.fail_status) +
                        "</h1><p>failure requested with --fail-status</p></body></html>",
                    "text/html");
    return true;
  }

  // The file `name` of the updates folder, or nullopt when it cannot be read.
  std::optional<std::string> update_file(const std::string& name) const {
    return read_whole_file(std::filesystem::path(options.updates_dir) / name);
  }

  void update_routes() {
    server.Get(R"(/api/updates/varnock/([^/]+))", [this](const httplib::Request& req,
                                                         httplib::Response& res) {
      if (apply_fault(req, res)) return;
      const std::string name = update_file_name(req.path);
      // The name is filtered again here, so a path the regex accepts but update_file_name refuses
      // still gets a 404.
      const auto content = name.empty() ? std::nullopt : update_file(name);
      if (!content) {
        // The 404 echoes the raw matched segment, not the filtered name.
        answer_json(res, 404, {{"detail", req.matches[1].str() + " is not published"}});
        return;
      }
      // version.txt is served as text; every other file as raw bytes.
      res.set_content(*content, name == "version.txt" ? "text/plain" : "application/octet-stream");
    });
    server.Get(R"(/api/v1/repos/([^/]+)/varnock/releases)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (apply_fault(req, res)) return;
                 // Download addresses point back at the host and port the client used, taken from
                 // its Host header.
                 const std::string base = "http://" + req.get_header_value("Host");
                 if (auto list = update_file("releases.json")) {
                   std::string text = *list;
                   // Every "{base}" in releases.json is replaced; the search resumes after the
                   // inserted text, so it cannot loop.
                   for (size_t pos = text.find("{base}"); pos != std::string::npos;
                        pos = text.find("{base}", pos + base.size())) {
                     text.replace(pos, 6, base);
                   }
                   res.set_content(text, "application/json");
                   return;
                 }
                 // Without releases.json the list is built from the folder: empty when version.txt
                 // is missing, otherwise a single release.
                 ordered_json releases = ordered_json::array();
                 if (auto version = update_file("version.txt")) {
                   // Every published file is an asset of the one release, in name order.
                   std::vector<std::string> names;
                   std::error_code ec;
                   // The error_code form stops quietly at the first listing error and keeps the
                   // names already gathered.
                   for (std::filesystem::directory_iterator it(options.updates_dir, ec), end;
                        !ec && it != end; it.increment(ec)) {
                     const std::string name = it->path().filename().string();
                     // Hidden files and the two metadata files are not assets.
                     if (it->is_regular_file() && name.front() != '.' && name != "version.txt" &&
                         name != "releases.json") {
                       names.push_back(name);
                     }
                   }
                   std::sort(names.begin(), names.end());
                   ordered_json assets = ordered_json::array();
                   for (const std::string& asset : names) {
                     assets.push_back({{"name", asset},
                                       {"browser_download_url", base + kUpdateFilePrefix + asset}});
                   }
                   // The tag is version.txt trimmed of surrounding spaces, tabs and line breaks; a
                   // file of only whitespace gives an empty tag.
                   std::string tag = *version;
                   tag.erase(0, tag.find_first_not_of(" \t\r\n"));
                   tag.erase(tag.find_last_not_of(" \t\r\n") + 1);
                   releases.push_back({{"tag_name", tag}, {"assets", assets}});
                 }
                 answer_json(res, 200, releases);
               });
  }

  void routes() {
    server.set_post_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      // The current UTC time in whole seconds, shifted by date_offset_seconds; an offset of -3600
      // dates every answer one hour behind. It is set after the route's handler, so fault answers
      // from apply_fault carry it too.
      const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                       std::chrono::seconds(options.date_offset_seconds);
      res.set_header("Date", date::format("%a, %d %b %Y %H:%M:%S GMT", now));
    });
    server.Get("/health", [this](const httplib::Request& req, httplib::Response& res) {
      if (apply_fault(req, res)) return;
      answer_json(res, 200, {{"status", "ok"}});
    });
    server.Post(kHeartbeatPath, [this](const httplib::Request& req, httplib::Response& res) {
      if (apply_fault(req, res)) return;
      // Keeping, copying and rendering a document recurse per level: refuse deep nesting
      // while parsing, before any of it is built.
      bool too_deep = false;
      // Parsing runs with exceptions off, so malformed text gives a discarded value. From the
      // first event deeper than 64 levels, the callback keeps returning false, so nothing more is
      // kept.
      const ordered_json doc = ordered_json::parse(
          req.body,
          [&](int depth, ordered_json::parse_event_t, ordered_json&) {
            if (depth > kMaxHeartbeatDepth) too_deep = true;
            return !too_deep;
          },
          false);
      if (too_deep) {
        answer_json(res, 400, {{"detail", "body is nested too deeply"}});
        return;
      }
      // Arrays, strings, numbers and malformed text are refused; only an object is stored.
      if (doc.is_discarded() || !doc.is_object()) {
        answer_json(res, 400, {{"detail", "body is not a JSON object"}});
        return;
      }
      // The Content-Type is stored with the document, as the client sent it.
      store.put_heartbeat(doc, req.get_header_value("Content-Type"),
                          std::chrono::system_clock::now());
      answer_json(res, 200, {{"update_available", options.update_available}});
    });
    server.Post(kImportPath, [this](const httplib::Request& req, httplib::Response& res) {
      if (apply_fault(req, res)) return;
      // The type comes from the header that prepare() moved aside; when it is absent, the value is
      // empty and multipart_boundary refuses it.
      const auto boundary = multipart_boundary(req.get_header_value(kMultipartTypeHeader));
      if (!boundary) {
        answer_json(res, 400, {{"detail", "expected a multipart/form-data body with a boundary"}});
        return;
      }
      const MultipartResult parsed = parse_multipart(req.body, *boundary);
      if (!parsed.ok()) {
        answer_json(res, 400, {{"detail", "malformed multipart body: " + parsed.error}});
        return;
      }
      // A body whose closing delimiter comes straight after the first boundary text parses without
      // error but has no parts, and is refused here.
      if (parsed.parts.empty()) {
        answer_json(res, 400, {{"detail", "no files in the upload"}});
        return;
      }
      // The optional serial query parameter is passed on, as an empty string when absent.
      const ordered_json results = store.import_files(parsed.parts, req.get_param_value("serial"),
                                                      std::chrono::system_clock::now());
      answer_json(res, 200, {{"results", results}});
    });
    // The update routes exist only with --updates; without them those paths get httplib's 404.
    if (!options.updates_dir.empty()) update_routes();
    // Neither this route nor the page is ever faulted, since fault_applies returns false for them.
    server.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
      answer_json(res, 200, store.to_json());
    });
    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(render_page(store), "text/html; charset=utf-8");
    });
    // Prints one line per logged request, such as "POST /api/series4/heartbeat 200".
    server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      std::lock_guard lock(log_mutex);
      std::cout << req.method << " " << req.path << " " << res.status << std::endl;
    });
  }
};

// Routes are registered here, before bind() and run().
DevServer::DevServer(const DevServerOptions& options) : impl_(std::make_unique<Impl>(options)) {
  impl_->routes();
}

DevServer::~DevServer() = default;

int DevServer::bind() {
  // With port 0, httplib binds any free port and returns its number, or -1 on failure.
  if (impl_->options.port == 0) return impl_->server.bind_to_any_port(impl_->options.host);
  // An explicit port is returned as given on success, and -1 on failure.
  return impl_->server.bind_to_port(impl_->options.host, impl_->options.port) ? impl_->options.port
                                                                              : -1;
}

// Blocks in the accept loop until stop(); bind() must have succeeded first.
void DevServer::run() { impl_->server.listen_after_bind(); }
void DevServer::stop() { impl_->server.stop(); }
bool DevServer::is_running() const { return impl_->server.is_running(); }
DevStore& DevServer::store() { return impl_->store; }

// Escapes the five HTML-special characters, so the text fits both element content and quoted
// attributes.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// Strings are shown without JSON quotes, null as an empty cell and any other value as compact
// JSON, all escaped.
std::string cell(const ordered_json& v) {
  if (v.is_string()) return "<td>" + html_escape(v.get<std::string>()) + "</td>";
  return "<td>" + html_escape(v.is_null() ? "" : json_text(v)) + "</td>";
}

std::string cell(const std::string& s) { return "<td>" + html_escape(s) + "</td>"; }

// The heartbeat's "agent" member as (part, state, reason) rows, in the member's order; none when
// the heartbeat has no such member.
std::vector<std::tuple<std::string, std::string, std::string>> agent_parts_of(
    const ordered_json& doc) {
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  // A missing or non-object agent gives no rows; members whose value is not an object are skipped.
  if (!doc.is_object() || !doc.contains("agent") || !doc["agent"].is_object()) return rows;
  for (const auto& item : doc["agent"].items()) {
    const std::string name = item.key();
    const ordered_json& value = item.value();
    if (!value.is_object()) continue;
    // A member's text: a string as it is, any other present value as JSON, and a missing member as
    // empty.
    const auto text = [&](const char* key) {
      const auto it = value.find(key);
      return it == value.end() ? std::string()
             : it->is_string() ? it->get<std::string>()
                               : json_text(*it);
    };
    std::string reason = text("reason");
    // Only the clock part gets its offset appended: a reason "r" with offset 42 gives "r; offset
    // 42 s".
    if (name == "clock" && value.contains("offset_seconds") && !value["offset_seconds"].is_null()) {
      reason +=
          (reason.empty() ? "" : "; ") + std::string("offset ") + text("offset_seconds") + " s";
    }
    rows.emplace_back(name, text("state"), reason);
  }
  return rows;
}

}  // namespace

std::string render_page(const DevStore& store) {
  // The page reloads itself every 10 s.
  std::string html =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"refresh\" content=\"10\"><title>Varnock reference server</title>"
      "<style>body{font-family:sans-serif}table{border-collapse:collapse}"
      "td,th{border:1px solid #999;padding:2px 6px}</style></head><body>\n"
      "<h1>Varnock reference server</h1>\n<h2>Units (latest heartbeat per source)</h2>\n"
      "<table><tr><th>source</th><th>heartbeat received</th><th>version</th><th>unit</th>"
      "<th>last call</th><th>age (min)</th><th>project</th></tr>\n";
  std::string agents;
  // Each heartbeat adds one row per unit, or a "(no units)" row. Its agent rows are collected in
  // agents and written as a second table after the first one closes.
  for (const HeartbeatEntry& h : store.heartbeats()) {
    const ordered_json& doc = h.document;
    const ordered_json units =
        doc.contains("units") && doc["units"].is_array() ? doc["units"] : ordered_json::array();
    const ordered_json version = doc.contains("version") ? doc["version"] : ordered_json();
    const std::string head = cell(h.source_id) + cell(h.received_at) + cell(version);
    if (units.empty()) html += "<tr>" + head + "<td colspan=\"4\">(no units)</td></tr>\n";
    for (const ordered_json& u : units) {
      auto member = [&](const char* key) {
        // A unit that is not an object gives empty cells instead of failing.
        return u.is_object() && u.contains(key) ? u[key] : ordered_json();
      };
      html += "<tr>" + head + cell(member("unit_id")) + cell(member("last_call")) +
              cell(member("age_minutes")) + cell(member("project_hint")) + "</tr>\n";
    }
    for (const auto& [part, state, reason] : agent_parts_of(doc)) {
      agents += "<tr>" + cell(h.source_id) + cell(part) + cell(state) + cell(reason) + "</tr>\n";
    }
  }
  html +=
      "</table>\n<h2>Agent state (latest heartbeat per source)</h2>\n"
      "<table><tr><th>source</th><th>part</th><th>state</th><th>reason</th></tr>\n" +
      agents;
  html +=
      "</table>\n<h2>Events received</h2>\n<table><tr><th>event</th><th>serial parameter</th>"
      "<th>binary</th><th>bytes</th><th>report</th><th>uploads</th><th>first received</th>"
      "<th>last received</th></tr>\n";
  for (const EventEntry& e : store.events()) {
    html += "<tr>" + cell(e.id) + cell(e.serial_param) + cell(e.binary_name) +
            cell(std::to_string(e.binary_size)) + cell(e.has_report ? e.report_name : "-") +
            cell(std::to_string(e.uploads)) + cell(e.first_received) + cell(e.last_received) +
            "</tr>\n";
  }
  html += "</table>\n<p>Import requests: " + std::to_string(store.import_requests()) +
          ". JSON view: <a href=\"/api/state\">/api/state</a></p>\n</body></html>\n";
  return html;
}

// Plain-text counterpart of render_page for --summary: a line per heartbeat with its agent parts
// and units indented below it, then a line per event.
std::string render_summary(const DevStore& store) {
  auto text = [](const ordered_json& v) {
    // Strings unquoted, null as "-", and anything else as compact JSON.
    return v.is_string() ? v.get<std::string>() : v.is_null() ? "-" : json_text(v);
  };
  auto member = [](const ordered_json& o, const char* key) {
    return o.is_object() && o.contains(key) ? o[key] : ordered_json();
  };
  std::ostringstream out;
  const auto heartbeats = store.heartbeats();
  out << "Heartbeats (latest per source): " << heartbeats.size() << "\n";
  for (const HeartbeatEntry& h : heartbeats) {
    const ordered_json units = member(h.document, "units");
    out << "  " << h.source_id << "  received " << h.received_at << "  version "
        << text(member(h.document, "version")) << "  units "
        << (units.is_array() ? units.size() : 0) << "\n";
    for (const auto& [part, state, reason] : agent_parts_of(h.document)) {
      out << "    agent " << part << ": " << state << (reason.empty() ? "" : " (" + reason + ")")
          << "\n";
    }
    if (!units.is_array()) continue;
    for (const ordered_json& u : units) {
      out << "    " << text(member(u, "unit_id")) << "  last call " << text(member(u, "last_call"))
          << "  age " << text(member(u, "age_minutes")) << " min  project "
          << text(member(u, "project_hint")) << "\n";
    }
  }
  const auto events = store.events();
  out << "Events: " << events.size() << " (import requests: " << store.import_requests() << ")\n";
  for (const EventEntry& e : events) {
    out << "  " << e.id << "  " << e.binary_size << " bytes  report "
        << (e.has_report ? e.report_name : std::string("-")) << "  uploads " << e.uploads << "\n";
  }
  return out.str();
}

}  // namespace varnock::devserver
