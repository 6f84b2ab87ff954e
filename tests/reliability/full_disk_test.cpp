// Full disks and folders that refuse writes, with varnock-agent as a process: a forward state
// save that fails ends the pass with an error line, the agent keeps running, nothing unsaved
// counts as recorded, and once the disk takes writes again the next pass sends what was not
// recorded. The state file stays whole throughout. An agent log that cannot be written never
// stops a cycle.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "agent_config.h"
#include "agent_process.h"
#include "core/paths.h"
#include "log/agent_log.h"
#include "loopback_server.h"
#include "platform/http.h"
#include "process.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// A small memory file system at `path` while the object lives. Mounting needs root and may be
// refused inside a container; `error` then says why.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& path) : path_(path) {
    fs::create_directories(path);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k") == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Writes `path` until the file system holding it is full.
void fill_up(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  const std::string block(4096, 'x');
  while (out.write(block.data(), block.size()) && out.flush()) {
  }
}

// Makes a folder refuse new files and renames even for root (the immutable flag), or, for
// another user, takes its write permission away. nullopt on success, else why it could not.
std::optional<std::string> set_unwritable(const std::string& folder, bool on) {
  if (geteuid() != 0) {
    fs::permissions(folder, fs::perms::owner_write,
                    on ? fs::perm_options::remove : fs::perm_options::add);
    return std::nullopt;
  }
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::strerror(errno);
  int flags = 0;
  std::optional<std::string> error;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    error = std::strerror(errno);
  } else {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    if (ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) error = std::strerror(errno);
  }
  close(fd);
  return error;
}

// The state file, which must parse whole whenever it exists; its number of entries.
size_t state_entries(const std::string& path) {
  if (!fs::exists(path)) return 0;
  const Json doc = Json::parse(test::read_file(path), nullptr, false);
  EXPECT_TRUE(doc.is_object() && doc.contains("forwarded") && doc["forwarded"].is_object())
      << test::read_file(path);
  return doc.is_object() && doc.contains("forwarded") ? doc["forwarded"].size() : 0;
}

class StateSaveFails : public ::testing::Test {
 protected:
  void write_config(const std::string& state_path, const std::string& log_file) {
    Json cfg = {{"thordata_path", root_},
                {"scan_interval", 1},
                {"log_file", log_file},
                {"qmr_http_timeout", 5},
                {"qmr_state_file", state_path}};
    test::set_quick_forwarding(cfg, server_.base_url());
    test::write_file(dir_.sub("local/Varnock/config.json"), cfg.dump());
  }

  void event(const std::string& name) {
    const std::string unit = join_path(root_, "Quarry/UM11719");
    test::write_file(join_path(unit, name), "binary " + name);
    test::set_mtime(join_path(unit, name), std::chrono::system_clock::now() - 1h);
    test::write_file(join_path(unit, "TXT/" + name + ".txt"), "report");
    test::set_mtime(join_path(unit, "TXT/" + name + ".txt"), std::chrono::system_clock::now() - 1h);
  }

  // Uploads the server has received, all events together.
  int uploads() {
    const Json state = test::dev_server_state(server_.base_url());
    if (state.empty()) return -1;
    int n = 0;
    for (const Json& e : state.value("events", Json::array())) n += e.value("uploads", 0);
    return n;
  }

  // One event recorded; the folder then refuses the save of two more; `restore` gives it back.
  void run_scenario(const std::string& state_folder, const std::function<void()>& break_disk,
                    const std::function<void()>& restore) {
    const std::string state_path = join_path(state_folder, "varnock_forwarded.json");
    write_config(state_path, dir_.sub("logs/varnock.log"));
    event("UM11719_20240101000000.IDFW");
    auto agent = test::start_agent(dir_);
    ASSERT_TRUE(agent->wait_for_stdout("forwarded=1 errors=0", 20s)) << agent->stdout_text();
    ASSERT_EQ(state_entries(state_path), 1u);

    break_disk();
    event("UM11719_20240102000000.IDFW");
    event("UM11719_20240103000000.IDFW");
    ASSERT_TRUE(agent->wait_for_stdout("[qmr] pass failed: forward state not saved", 20s))
        << agent->stdout_text();
    // Later passes try the save first and send nothing more while it fails; the agent goes on
    // and the file stays as it was.
    ASSERT_TRUE(agent->wait_for_stdout("[qmr] pass failed: forward state still not saved", 20s))
        << agent->stdout_text();
    EXPECT_TRUE(agent->running());
    EXPECT_EQ(state_entries(state_path), 1u);
    EXPECT_EQ(uploads(), 2);

    restore();
    ASSERT_TRUE(test::wait_until([&] { return state_entries(state_path) == 3; }, 20s))
        << agent->stdout_text();
    // Each event went out once.
    EXPECT_EQ(uploads(), 3);
    EXPECT_TRUE(agent->running());
    test::interrupt_and_expect_clean_exit(*agent);
    const std::string log = test::read_file(dir_.sub("logs/varnock.log"));
    EXPECT_NE(log.find("[qmr] pass failed: forward state not saved after sending "),
              std::string::npos)
        << log;
    // The log tells it once while it lasts (the console at every pass), and once when it ends.
    size_t failed_lines = 0;
    for (size_t at = log.find("[qmr] pass failed: "); at != std::string::npos;
         at = log.find("[qmr] pass failed: ", at + 1)) {
      ++failed_lines;
    }
    EXPECT_EQ(failed_lines, 1u) << log;
    EXPECT_NE(log.find("[qmr] forward state saved again: " + state_path), std::string::npos) << log;
  }

  test::TempDir dir_;
  std::string root_ = dir_.sub("THORDATA");
  test::DevServerProcess server_;
};

TEST_F(StateSaveFails, OnAFullDiskNothingUnsavedIsRecordedAndItIsSentOnceThereIsSpace) {
  const std::string small = dir_.sub("small");
  SmallTmpfs tmpfs(small);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << tmpfs.error();
  const std::string filler = join_path(small, "filler");
  run_scenario(
      small, [&] { fill_up(filler); }, [&] { fs::remove(filler); });
}

TEST_F(StateSaveFails, InAFolderThatRefusesWritesNothingUnsavedIsRecorded) {
  const std::string folder = dir_.sub("state");
  fs::create_directories(folder);
  // Find out first whether this file system has the flag at all.
  if (const auto error = set_unwritable(folder, true)) {
    GTEST_SKIP() << "cannot make a folder refuse writes here: " << *error;
  }
  set_unwritable(folder, false);
  run_scenario(
      folder, [&] { ASSERT_FALSE(set_unwritable(folder, true)); },
      [&] { ASSERT_FALSE(set_unwritable(folder, false)); });
  set_unwritable(folder, false);  // lets the temporary folder go even when a check failed
}

TEST(AgentLogFails, ALogThatCannotBeWrittenNeverStopsACycle) {
  test::TempDir dir;
  test::DevServerProcess server;
  // A path below a regular file cannot be created, for root too.
  test::write_file(dir.sub("not-a-folder"), "");
  const std::string root = dir.sub("THORDATA");
  const std::string unit = join_path(root, "Quarry/UM11719");
  test::write_file(join_path(unit, "UM11719_20240101000000.IDFH"), "histogram");
  test::set_mtime(join_path(unit, "UM11719_20240101000000.IDFH"),
                  std::chrono::system_clock::now() - 1h);
  test::write_file(join_path(unit, "UM11719_20240101000000.MLG"), "unit log");
  Json cfg = {{"thordata_path", root},
              {"scan_interval", 1},
              {"log_file", dir.sub("not-a-folder/logs/varnock.log")},
              {"api_url", server.base_url() + "/api/series4/heartbeat"},
              {"api_interval", 1},
              {"qmr_state_file", dir.sub("state/varnock_forwarded.json")}};
  test::set_quick_forwarding(cfg, server.base_url());
  test::write_file(dir.sub("local/Varnock/config.json"), cfg.dump());
  auto agent = test::start_agent(dir);
  ASSERT_TRUE(agent->wait_for_stdout("[qmr] pass scanned=1 forwarded=1 errors=0", 20s))
      << agent->stdout_text() << agent->stderr_text();
  // Cycles go on: more heartbeats follow the first.
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string out = agent->stdout_text();
        return out.find("[API] POST success") != out.rfind("[API] POST success");
      },
      20s))
      << agent->stdout_text();
  EXPECT_EQ(agent->stdout_text().find("[loop-error]"), std::string::npos);
  EXPECT_EQ(state_entries(dir.sub("state/varnock_forwarded.json")), 1u);
  test::interrupt_and_expect_clean_exit(*agent);
}

// A full log volume cuts a line short; once there is space again, the next line starts on a line
// of its own instead of finishing the torn one.
TEST(AgentLogFails, ALineAfterAFullDiskNeverJoinsATornOne) {
  test::TempDir dir;
  const std::string small = dir.sub("small");
  SmallTmpfs tmpfs(small);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << tmpfs.error();
  const std::string log = join_path(small, "varnock.log");
  const std::string filler = join_path(small, "filler");
  log_message(log, true, "before");
  fill_up(filler);
  // The log's last page takes two of these and part of the third.
  for (int i = 0; i < 4; ++i) log_message(log, true, "full " + std::string(1500, 'y'));
  ASSERT_FALSE(test::read_file(log).ends_with("\r\n")) << "the disk tore no line";
  fs::remove(filler);
  log_message(log, true, "after");
  log_message(log, true, "after again");

  std::vector<std::string> messages;
  const std::string text = test::read_file(log);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "the log ends inside a line";
    const std::string line = text.substr(at, end - at);
    messages.push_back(line.substr(line.find(' ') + 1));
    at = end + 2;
  }
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[messages.size() - 2], "after");
  EXPECT_EQ(messages.back(), "after again");
  // The torn line stays as it was, alone on its line.
  EXPECT_TRUE(messages[messages.size() - 3].starts_with("full yyy"))
      << messages[messages.size() - 3];
  EXPECT_LT(messages[messages.size() - 3].size(), 1505u);
}

}  // namespace
}  // namespace varnock
