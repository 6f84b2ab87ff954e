/*
 * Keeps the dev server's record of heartbeats and imported event files in memory under one mutex,
 * and mirrors that record to state.json in the data folder. Every change goes through save_locked.
 * It writes at once when the last write is at least a second old; otherwise it only marks the
 * record dirty. The writer thread started by the constructor checks every 200 ms and writes a
 * dirty record once that second has passed, and the destructor writes whatever is still dirty.
 * import_files checks each part's name before taking the lock, then stores binaries and then
 * reports under it.
 */
#include "devserver/store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "core/times.h"
#include "platform/digest.h"

namespace varnock::devserver {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Detail for any name that does not fit the pattern; callers and tests look for its opening words.
const char* const kNameRule =
    "not an event binary (UM..._YYYYMMDDHHMMSS.IDFH or .IDFW) or its report (<binary>.txt)";

// Each char goes through unsigned char because std::toupper is undefined for negative values other
// than EOF.
std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The binary's name when `name` is "<binary>.txt" (".txt" in any case).
std::optional<std::string_view> report_binary_part(std::string_view name) {
  // Names shorter than four characters cannot end in ".txt". "A.TXT" yields "A", and ".txt" alone
  // yields an empty name that parse_event_name then rejects.
  if (name.size() < 4 || upper(name.substr(name.size() - 4)) != ".TXT") return std::nullopt;
  return name.substr(0, name.size() - 4);
}

// Writes under "<path>.tmp" and renames that over `path`, so a reader of the target sees either
// the old or the whole new content. Throws when the folders cannot be created, the flush fails or
// the rename fails.
void write_whole(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, path);
}

ordered_json error_entry(const std::string& filename, const std::string& detail) {
  return ordered_json{{"filename", filename}, {"status", "error"}, {"detail", detail}};
}

ordered_json event_json(const EventEntry& e) {
  return ordered_json{{"id", e.id},
                      {"serial", e.serial},
                      {"timestamp", e.timestamp},
                      {"kind", e.kind},
                      {"serial_param", e.serial_param},
                      {"binary_name", e.binary_name},
                      {"binary_size", e.binary_size},
                      {"binary_sha256", e.binary_sha256},
                      {"has_report", e.has_report},
                      {"report_name", e.report_name},
                      {"report_size", e.report_size},
                      {"report_sha256", e.report_sha256},
                      {"uploads", e.uploads},
                      {"first_received", e.first_received},
                      {"last_received", e.last_received}};
}

// id, serial, timestamp and kind are required, and at() throws when one is absent, which makes
// load discard the whole file. Every other field falls back to an empty or zero value.
EventEntry event_from_json(const ordered_json& j) {
  EventEntry e;
  e.id = j.at("id").get<std::string>();
  e.serial = j.at("serial").get<std::string>();
  e.timestamp = j.at("timestamp").get<std::string>();
  e.kind = j.at("kind").get<std::string>();
  e.serial_param = j.value("serial_param", "");
  e.binary_name = j.value("binary_name", "");
  e.binary_size = j.value("binary_size", uint64_t{0});
  e.binary_sha256 = j.value("binary_sha256", "");
  e.has_report = j.value("has_report", false);
  e.report_name = j.value("report_name", "");
  e.report_size = j.value("report_size", uint64_t{0});
  e.report_sha256 = j.value("report_sha256", "");
  e.uploads = j.value("uploads", 0);
  e.first_received = j.value("first_received", "");
  e.last_received = j.value("last_received", "");
  return e;
}

}  // namespace

// Example "um11719_20231219163444.idfw": the digit run stops at index 7 on "_", so ts_start is 8.
// The name must then be 8 + 14 + 5 = 27 characters long, which it is, giving serial "UM11719" and
// kind "IDFW".
std::optional<EventName> parse_event_name(std::string_view name, std::string* why) {
  auto fail = [&](const std::string& reason) -> std::optional<EventName> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  // Two letters, digits, "_", 14 digits, ".", IDFH or IDFW.
  if (name.size() < 2 || !is_letter(name[0]) || !is_letter(name[1])) return fail(kNameRule);
  size_t i = 2;
  while (i < name.size() && is_digit(name[i])) ++i;
  // i == 2 means no digits follow the two letters, as in "UM_..." or "UMX...".
  if (i == 2 || i >= name.size() || name[i] != '_') return fail(kNameRule);
  const std::string_view serial = name.substr(0, i);
  const size_t ts_start = i + 1;
  // The fixed length leaves exactly 14 characters for the timestamp and five for ".IDFH" or
  // ".IDFW". A 13- or 15-digit timestamp or a trailing ".cdb" fails here.
  if (name.size() != ts_start + 14 + 5) return fail(kNameRule);
  const std::string_view ts = name.substr(ts_start, 14);
  if (!std::all_of(ts.begin(), ts.end(), is_digit) || name[ts_start + 14] != '.') {
    return fail(kNameRule);
  }
  const std::string kind = upper(name.substr(ts_start + 15));
  if (kind != "IDFH" && kind != "IDFW") return fail(kNameRule);
  // std::stoi cannot throw here: all 14 characters were checked to be digits and each slice is at
  // most four long.
  auto num = [&](size_t at, size_t len) { return std::stoi(std::string(ts.substr(at, len))); };
  // Year, month, day, hour, minute and second; "20230230..." fails here as February 30.
  if (!is_valid_date_time(num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2))) {
    return fail("timestamp is not a real date and time");
  }
  return EventName{upper(serial), std::string(ts), kind};
}

DevStore::DevStore(std::string data_dir) : data_dir_(std::move(data_dir)) {
  fs::create_directories(data_dir_);
  load();
  // Started last, so the thread never sees a record that load is still filling.
  writer_ = std::thread([this] { writer_loop(); });
}

DevStore::~DevStore() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the writer, which tests it while holding the lock, cannot miss it
    // between its test and its wait.
    stopping_ = true;
  }
  wake_.notify_all();
  writer_.join();
  std::lock_guard lock(mutex_);
  // Saves changes made less than a second after the last write, which the stopped writer would
  // otherwise never write.
  if (dirty_) write_locked();
}

void DevStore::writer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Nothing but the destructor notifies, so the 200 ms timeout drives the checks. A dirty record
    // reaches the file at most about 1.2 s after the previous write.
    wake_.wait_for(lock, std::chrono::milliseconds(200));
    if (dirty_ && std::chrono::steady_clock::now() - last_write_ >= std::chrono::seconds(1)) {
      write_locked();
    }
  }
}

// A missing file leaves an empty store. An unreadable or malformed one is reported, and both lists
// are cleared so a partial read is never kept.
void DevStore::load() {
  const fs::path path = fs::path(data_dir_) / "state.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  try {
    std::ifstream in(path, std::ios::binary);
    const ordered_json j = ordered_json::parse(in);
    for (const auto& h : j.at("heartbeats")) {
      heartbeats_.push_back({h.at("source_id").get<std::string>(),
                             h.at("received_at").get<std::string>(), h.value("content_type", ""),
                             h.at("document")});
    }
    for (const auto& e : j.at("events")) events_.push_back(event_from_json(e));
    import_requests_ = j.value("import_requests", 0);
  } catch (const std::exception& e) {
    heartbeats_.clear();
    events_.clear();
    std::cerr << "ignoring unreadable " << path.string() << ": " << e.what() << std::endl;
  }
}

void DevStore::put_heartbeat(const ordered_json& document, const std::string& content_type,
                             std::chrono::system_clock::time_point at) {
  // A document without a string source_id is filed under the empty id, so all such documents share
  // one slot.
  const auto id = document.find("source_id");
  HeartbeatEntry entry{id != document.end() && id->is_string() ? id->get<std::string>() : "",
                       format_utc_seconds(at), content_type, document};
  std::lock_guard lock(mutex_);
  auto it = std::find_if(heartbeats_.begin(), heartbeats_.end(),
                         [&](const HeartbeatEntry& h) { return h.source_id == entry.source_id; });
  // Replaced in place, so a source keeps its first position in the list and in state.json.
  if (it != heartbeats_.end()) {
    *it = std::move(entry);
  } else {
    heartbeats_.push_back(std::move(entry));
  }
  save_locked();
}

ordered_json DevStore::import_files(const std::vector<ReceivedPart>& parts,
                                    const std::string& serial_param,
                                    std::chrono::system_clock::time_point at) {
  const std::string now = format_utc_seconds(at);
  // Indexed like `parts`, so each answer lands at its part's position whatever order binaries and
  // reports are handled in.
  std::vector<ordered_json> results(parts.size());
  std::vector<std::pair<size_t, EventName>> binaries, reports;
  for (size_t i = 0; i < parts.size(); ++i) {
    const ReceivedPart& p = parts[i];
    const std::string filename = p.filename.value_or("");
    std::string why;
    if (p.name != "files") {
      results[i] =
          error_entry(filename, "unexpected field \"" + p.name + "\" (expected \"files\")");
    } else if (filename.empty()) {
      results[i] = error_entry(filename, "part without a file name");
    } else if (auto ev = parse_event_name(filename, &why)) {
      binaries.emplace_back(i, *ev);
    } else if (auto bin = report_binary_part(filename); bin && parse_event_name(*bin)) {
      reports.emplace_back(i, *parse_event_name(*bin));
    } else {
      results[i] = error_entry(filename, why);
    }
  }

  std::lock_guard lock(mutex_);
  ++import_requests_;
  const fs::path events_dir = fs::path(data_dir_) / "events";
  auto find_event = [&](const std::string& id) {
    return std::find_if(events_.begin(), events_.end(),
                        [&](const EventEntry& e) { return e.id == id; });
  };
  // Binaries first, so that a report finds its event in the same request.
  for (const auto& [i, ev] : binaries) {
    const ReceivedPart& p = parts[i];
    const std::string sha = sha256_hex(p.data);
    try {
      // The path is built from the parsed, upper-cased parts rather than the uploaded name, so
      // "um1_..." and "UM1_..." land on one file and a name like "../x" never gets this far.
      write_whole(events_dir / ev.serial / ev.id(), p.data);
    } catch (const std::exception& e) {
      results[i] = error_entry(*p.filename, std::string("cannot store: ") + e.what());
      continue;
    }
    auto it = find_event(ev.id());
    // An existing event counts as skipped even when the new bytes differ; its file, size and hash
    // are still replaced.
    const bool inserted = it == events_.end();
    if (inserted) {
      EventEntry e;
      e.id = ev.id();
      e.serial = ev.serial;
      e.timestamp = ev.timestamp;
      e.kind = ev.kind;
      e.first_received = now;
      events_.push_back(e);
      it = std::prev(events_.end());
    }
    // Taken from the request, not the file name, and overwritten by every binary upload.
    it->serial_param = serial_param;
    it->binary_name = *p.filename;
    it->binary_size = p.data.size();
    it->binary_sha256 = sha;
    it->uploads += 1;
    it->last_received = now;
    results[i] = ordered_json{{"filename", *p.filename},
                              {"status", "ok"},
                              {"filesize", p.data.size()},
                              {"inserted", inserted ? 1 : 0},
                              {"skipped", inserted ? 0 : 1}};
  }
  for (const auto& [i, ev] : reports) {
    const ReceivedPart& p = parts[i];
    auto it = find_event(ev.id());
    // A report is stored only when its event exists, from this request's binaries or an earlier
    // one; otherwise nothing is written.
    if (it == events_.end()) {
      results[i] = error_entry(*p.filename, "no event binary for this report");
      continue;
    }
    const std::string sha = sha256_hex(p.data);
    try {
      write_whole(events_dir / ev.serial / (ev.id() + ".txt"), p.data);
    } catch (const std::exception& e) {
      results[i] = error_entry(*p.filename, std::string("cannot store: ") + e.what());
      continue;
    }
    // Skipped only when the hash equals the stored report's; any other content replaces it and
    // counts as inserted.
    const bool same = it->has_report && it->report_sha256 == sha;
    it->has_report = true;
    it->report_name = *p.filename;
    it->report_size = p.data.size();
    it->report_sha256 = sha;
    it->last_received = now;
    results[i] = ordered_json{{"filename", *p.filename},
                              {"status", "ok"},
                              {"filesize", p.data.size()},
                              {"inserted", same ? 0 : 1},
                              {"skipped", same ? 1 : 0}};
  }
  // One save per request, however many parts it had.
  save_locked();
  return ordered_json(results);
}

std::vector<HeartbeatEntry> DevStore::heartbeats() const {
  std::lock_guard lock(mutex_);
  return heartbeats_;
}

std::vector<EventEntry> DevStore::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

int DevStore::import_requests() const {
  std::lock_guard lock(mutex_);
  return import_requests_;
}

ordered_json DevStore::to_json() const {
  std::lock_guard lock(mutex_);
  return to_json_locked();
}

// Caller must hold mutex_. The same layout is read back by load.
ordered_json DevStore::to_json_locked() const {
  ordered_json hb = ordered_json::array();
  for (const auto& h : heartbeats_) {
    hb.push_back({{"source_id", h.source_id},
                  {"received_at", h.received_at},
                  {"content_type", h.content_type},
                  {"document", h.document}});
  }
  ordered_json ev = ordered_json::array();
  for (const auto& e : events_) ev.push_back(event_json(e));
  return ordered_json{{"heartbeats", hb}, {"events", ev}, {"import_requests", import_requests_}};
}

// Caller holds mutex_. Example: changes at 0.0 s, 0.3 s and 0.5 s. The first is written at once;
// the other two only set dirty_, and the writer writes them at its first check after 1.0 s.
void DevStore::save_locked() const {
  dirty_ = true;
  if (std::chrono::steady_clock::now() - last_write_ >= std::chrono::seconds(1)) write_locked();
}

void DevStore::write_locked() const {
  // Cleared and stamped before writing, so a failed write is only logged and is tried again only
  // after a later change.
  dirty_ = false;
  last_write_ = std::chrono::steady_clock::now();
  try {
    write_whole(fs::path(data_dir_) / "state.json",
                to_json_locked().dump(2, ' ', false, ordered_json::error_handler_t::replace));
  } catch (const std::exception& e) {
    std::cerr << "cannot save the server state: " << e.what() << std::endl;
  }
}

}  // namespace varnock::devserver
