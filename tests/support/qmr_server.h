#pragma once
// An in-process QMR event-import server on loopback that records every upload: POST
// /db/import/idf_file (multipart "files" parts, "serial" parameter) and GET /health. By default
// it stores every file and answers "ok" with its size; tests can replace the answer.
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace varnock::test {

struct ImportUpload {
  std::string path;    // request path
  std::string serial;  // "" when the parameter was absent
  bool has_serial = false;
  std::vector<std::string> filenames;  // of the "files" parts, in order
  std::vector<std::string> contents;
};

struct ImportReply {
  int status = 200;
  std::string body;
};

class RecordingQmrServer {
 public:
  using Answer = std::function<ImportReply(const ImportUpload&)>;
  // Without an answer every file is "ok" with "filesize", "inserted" 1 and "skipped" 0.
  explicit RecordingQmrServer(Answer answer = {});
  ~RecordingQmrServer();

  std::string base_url() const { return server_->base_url(); }
  std::vector<ImportUpload> uploads() const;
  // The binaries' names (first part) in upload order.
  std::vector<std::string> binaries() const;
  void set_health_status(int status);
  int health_probes() const;

  static ImportReply all_ok(const ImportUpload& upload);

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<ImportUpload> uploads_;
  int health_status_ = 200;
  int health_probes_ = 0;
  std::unique_ptr<LoopbackServer> server_;
};

}  // namespace varnock::test
