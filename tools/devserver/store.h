#pragma once
// What the reference server has received: the latest heartbeat document per source id, and the
// events imported (one per serial, timestamp and kind; a later upload updates the event and fills
// in its report). Files go under the data folder: events/<SERIAL>/<event> and <event>.txt, plus
// state.json with the whole record, read back at start: rewritten at a change that comes after a
// second without one, else by a writer thread at most once a second (so a long run of uploads
// does not cost the whole record each), and at the store's end.
// Thread-safe: the server's handler threads share one store.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devserver/multipart.h"

namespace varnock::devserver {

// Parsed name of an event binary: "UM11719_20231219163444.IDFW" in any case.
struct EventName {
  std::string serial;     // upper case
  std::string timestamp;  // the 14 digits
  std::string kind;       // "IDFH" or "IDFW"
  std::string id() const { return serial + "_" + timestamp + "." + kind; }
};

// nullopt when `name` is not an event binary's name or its timestamp is not a real date and time;
// `why` then says which.
std::optional<EventName> parse_event_name(std::string_view name, std::string* why = nullptr);

struct HeartbeatEntry {
  std::string source_id;
  std::string received_at;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
  std::string content_type;
  nlohmann::ordered_json document;
};

struct EventEntry {
  std::string id;  // canonical name, e.g. "UM11719_20231219163444.IDFW"
  std::string serial, timestamp, kind;
  std::string serial_param;  // the "serial" query parameter of the last upload
  std::string binary_name;   // as uploaded
  uint64_t binary_size = 0;
  std::string binary_sha256;
  bool has_report = false;
  std::string report_name;
  uint64_t report_size = 0;
  std::string report_sha256;
  int uploads = 0;
  std::string first_received, last_received;
};

class DevStore {
 public:
  // Reads state.json from `data_dir` when there is one; throws std::runtime_error when the folder
  // cannot be created.
  explicit DevStore(std::string data_dir);
  ~DevStore();
  DevStore(const DevStore&) = delete;
  DevStore& operator=(const DevStore&) = delete;

  // Keeps `document` as the latest of its source_id.
  void put_heartbeat(const nlohmann::ordered_json& document, const std::string& content_type,
                     std::chrono::system_clock::time_point at);
  // Stores the files of one import request; the "results" array, one entry per part in order.
  nlohmann::ordered_json import_files(const std::vector<ReceivedPart>& parts,
                                      const std::string& serial_param,
                                      std::chrono::system_clock::time_point at);

  std::vector<HeartbeatEntry> heartbeats() const;
  std::vector<EventEntry> events() const;
  int import_requests() const;
  // {"heartbeats": [...], "events": [...], "import_requests": n}
  nlohmann::ordered_json to_json() const;
  const std::string& data_dir() const { return data_dir_; }

 private:
  nlohmann::ordered_json to_json_locked() const;
  void save_locked() const;
  void write_locked() const;
  void writer_loop();
  void load();

  std::string data_dir_;
  mutable std::mutex mutex_;
  std::vector<HeartbeatEntry> heartbeats_;
  std::vector<EventEntry> events_;
  int import_requests_ = 0;
  mutable bool dirty_ = false;
  mutable std::chrono::steady_clock::time_point last_write_{};
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace varnock::devserver
