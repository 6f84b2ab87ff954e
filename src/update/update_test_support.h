#pragma once
// Shared pieces of the update tests: the reference server in this process with an updates folder,
// an agent-log folder of the test's own, and the updater lines written since the test started.
#include <httplib.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "devserver/server.h"
#include "env_guard.h"
#include "temp_dir.h"
#include "update/update_check.h"

namespace varnock::test {

// The reference server on a loopback port, publishing from `updates()`.
class UpdateServer {
 public:
  UpdateServer() {
    devserver::DevServerOptions options;
    options.data_dir = data_.str();
    options.updates_dir = updates_.str();
    server_ = std::make_unique<devserver::DevServer>(options);
    port_ = server_->bind();
    if (port_ <= 0) throw std::runtime_error("bind failed");
    thread_ = std::thread([this] { server_->run(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateServer() {
    server_->stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void publish(const std::string& name, const std::string& content) {
    write_file(updates_.path() / name, content);
  }

 private:
  TempDir data_;
  TempDir updates_;
  std::unique_ptr<devserver::DevServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// LOCALAPPDATA points into a fresh folder, so the configuration file and the updater's log are
// the test's own.
class UpdaterHome {
 public:
  UpdaterHome() {
    env_.set("LOCALAPPDATA", dir_.sub("local"));
    env_.unset("APPDATA");
  }
  void write_config(const std::string& json) {
    write_file(config_file(ConfigReader::Updater), json);
  }
  // The updater lines so far, each without its "[time] [updater] " head and line end.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(updater_log_file(), ec)) return out;
    const std::string text = read_file(updater_log_file());
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find("\r\n", start);
      std::string line = text.substr(start, end - start);
      const size_t head = line.find("] [updater] ");
      out.push_back(head == std::string::npos ? line : line.substr(head + 12));
      if (end == std::string::npos) break;
      start = end + 2;
    }
    return out;
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  EnvGuard env_;
};

}  // namespace varnock::test
