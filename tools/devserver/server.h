#pragma once
// The reference server: a stand-in for the monitoring backend (heartbeats, health) and for the
// event-import server, on loopback by default, with switches for the faults that tests need.
// Routes: POST /api/series4/heartbeat, GET /health, POST /db/import/idf_file, GET / (HTML page),
// GET /api/state (everything received, as JSON). Every answer carries a "Date" header. With an
// updates folder it also publishes a release for the self-update: GET /api/updates/varnock/<name>
// (the folder's file of that name: version.txt, varnock.exe, varnock-linux-x86_64, ...) and a
// Gitea-style release list at GET /api/v1/repos/<owner>/varnock/releases (the folder's
// "releases.json" with "{base}" replaced by the server's address, else one release made from
// version.txt with varnock.exe and varnock-linux-x86_64 as its assets). Files are read at each
// request. One object serves one listening socket.
#include <cstdint>
#include <memory>
#include <string>

#include "devserver/store.h"

namespace varnock::devserver {

// All: imports, heartbeats and GET /health, every route the agent calls. Updates: every update
// route (version file, release list, program files); Downloads: the program files alone.
enum class FaultScope { Imports, Heartbeats, Both, All, Updates, Downloads };

struct DevServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string data_dir;
  bool update_available = false;
  std::string updates_dir;  // empty: no update routes
  // Faults, applied to the endpoints `fault_scope` names; other GET routes are never affected.
  int fail_status = 0;               // answer with this status instead (0: off)
  bool close_without_reply = false;  // read the request, then close the connection
  double delay_seconds = 0;          // wait this long before answering (or closing)
  bool never_answer = false;         // read the request, then hold the connection silently
  bool trickle = false;              // answer one byte a second
  FaultScope fault_scope = FaultScope::Imports;
  // Every answer carries a "Date" header; this many seconds are added to the time it gives, so a
  // test can put the server's clock behind or ahead of the agent's.
  int64_t date_offset_seconds = 0;
};

class DevServer {
 public:
  explicit DevServer(const DevServerOptions& options);
  ~DevServer();
  DevServer(const DevServer&) = delete;
  DevServer& operator=(const DevServer&) = delete;

  // Binds the socket; the port, or -1 when binding failed.
  int bind();
  // Serves until stop(); call after bind().
  void run();
  // Safe from any thread once run() has started serving.
  void stop();
  bool is_running() const;

  DevStore& store();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The HTML page of what `store` holds; every text is escaped.
std::string render_page(const DevStore& store);
// A plain-text summary of the same, for a console.
std::string render_summary(const DevStore& store);
std::string html_escape(std::string_view text);

}  // namespace varnock::devserver
