// Crash consistency: varnock-agent forwards a tree of events to varnock-devserver and is killed
// with SIGKILL at random moments and inside journal appends and state rewrites, then restarted;
// varnock-forwarder --seed-state is killed at random moments while it seeds. After every kill the
// state file and its journal must load whole; at the end every event must have reached the server
// with its report, at most once more per kill, and a rerun of the seeding must complete the state.
//
//   varnock-crash-test [--kills N] [--seed-kills N] [--seed S] [--events N]
//
// Exits 0 when every check held, 1 otherwise; prints its figures either way.
#include <date/date.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_config.h"
#include "core/json_text.h"
#include "core/paths.h"
#include "forwarder/state_journal.h"
#include "loopback_server.h"
#include "platform/http.h"
#include "process.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

struct Options {
  int kills = 20;
  int seed_kills = 10;
  int events = 300;
  unsigned seed = std::random_device{}();
  bool verbose = false;
};

int failures = 0;

void check(bool ok, const std::string& what) {
  if (ok) return;
  ++failures;
  std::cerr << "FAILED: " << what << std::endl;
}

// One event binary and when its report appears: at once, after kill number `report_after_kill`,
// or never (a histogram goes without one).
struct Event {
  std::string unit_dir;
  std::string name;
  int report_after_kill = 0;  // 0: with its report from the start; -1: never
};

class Tree {
 public:
  Tree(std::string root, std::mt19937& rng) : root_(std::move(root)), rng_(rng) {}

  // Adds `n` events over a few units; about one in eight gets its report late (`late_until`
  // kills from now at most), one in ten is a histogram without a report.
  void add(int n, int kill_now, int late_until) {
    static const char* const kProjects[] = {"Quarry North", "Tunnel 3", "Bridge"};
    for (int i = 0; i < n; ++i) {
      const int k = next_++;
      const std::string serial = "UM" + std::to_string(11000 + k % 6);
      const std::string unit_dir = join_path(join_path(root_, kProjects[k % 3]), serial);
      // Recent names (the age limit reads them), one second apart, all distinct.
      const auto stamp =
          date::floor<std::chrono::seconds>(Clock::now()) - 24h * 3 + std::chrono::seconds(k);
      const std::string name =
          serial + "_" + date::format("%Y%m%d%H%M%S", stamp) + (k % 10 == 9 ? ".IDFH" : ".IDFW");
      Event e{unit_dir, name, 0};
      if (k % 10 == 9) {
        e.report_after_kill = -1;
      } else if (k % 8 == 3 && late_until > kill_now) {
        e.report_after_kill = std::uniform_int_distribution<int>(kill_now + 1, late_until)(rng_);
      }
      const fs::path binary = fs::path(unit_dir) / name;
      test::write_file(binary, "event " + name + std::string(200 + k % 700, char('a' + k % 26)));
      test::set_mtime(binary, Clock::now() - 1h);
      if (e.report_after_kill == 0) write_report(e);
      events_.push_back(e);
    }
  }

  // The reports due once `kill` kills have happened.
  void reports_due(int kill) {
    for (const Event& e : events_) {
      if (e.report_after_kill > 0 && e.report_after_kill <= kill) write_report(e);
    }
  }

  const std::vector<Event>& events() const { return events_; }

 private:
  void write_report(const Event& e) {
    const fs::path p = fs::path(e.unit_dir) / "TXT" / (e.name + ".txt");
    if (fs::exists(p)) return;
    test::write_file(p, "report of " + e.name + "\r\n");
    test::set_mtime(p, Clock::now() - 1h);
  }

  std::string root_;
  std::mt19937& rng_;
  std::vector<Event> events_;
  int next_ = 0;
};

// The state file as it stands, with the journal beside it: nullopt when there is neither, else
// whether the file is a whole, usable document (or absent while a journal exists) and how many
// entries the two hold together, as the store would load them.
struct StateCheck {
  bool whole = false;
  size_t entries = 0;
};
std::optional<StateCheck> check_state_file(const std::string& path) {
  const bool file = fs::exists(path);
  if (!file && !fs::exists(path + kStateJournalSuffix)) return std::nullopt;
  StateCheck c;
  std::set<std::string> keys;
  if (file) {
    const Json doc = Json::parse(test::read_file(path), nullptr, false);
    c.whole = doc.is_object() && doc.contains("version") && doc["version"] == 1 &&
              doc.contains("forwarded") && doc["forwarded"].is_object();
    if (!c.whole) return c;
    for (const auto& [key, entry] : doc["forwarded"].items()) keys.insert(key);
  }
  // A torn last line (a kill during the append) is left out, as the store leaves it out.
  replay_journal(path + kStateJournalSuffix, [&keys](JournalEntry&& e) { keys.insert(e.key); });
  c.whole = true;
  c.entries = keys.size();
  return c;
}

// State files moved aside as unusable: there must never be any, since no save is ever half
// done. (A journal cut short by a kill is kept aside as ".bad" by design.)
size_t bad_files(const std::string& folder) {
  size_t n = 0;
  for (const auto& f : fs::directory_iterator(folder)) {
    const std::string name = f.path().filename().string();
    if (f.path().extension() == ".bad" && name.find(kStateJournalSuffix) == std::string::npos) {
      ++n;
    }
  }
  return n;
}

std::string program(const char* name) { return join_path(VARNOCK_BIN_DIR, name); }

// A random moment to kill at, scaled by how long an agent here takes from its start to its
// first upload (`first_upload`): from half that (start-up, selection) to a second past it and
// beyond (uploads and saves), so the kills fall across a pass however fast the machine is.
std::chrono::milliseconds kill_delay(std::mt19937& rng, std::chrono::milliseconds first_upload) {
  const int ms = static_cast<int>(first_upload.count());
  return std::chrono::milliseconds(
      std::uniform_int_distribution<int>(ms / 2, ms * 3 / 2 + 1000)(rng));
}

// Some kills are aimed: at the moment the journal grows (inside an append, before or during its
// sync) or a rewrite's temporary file appears (inside a rewrite of the whole file). Returns
// whether the moment came before `limit`; the kill is the caller's either way.
enum class Aim { Random, JournalAppend, Rewrite };
bool wait_for_moment(Aim aim, const std::string& state_path, std::chrono::milliseconds limit) {
  const std::string journal = state_path + kStateJournalSuffix;
  const std::string temp = state_path + ".tmp";
  auto journal_size = [&journal] {
    std::error_code ec;
    const auto n = fs::file_size(journal, ec);
    return ec ? uintmax_t{0} : n;
  };
  const uintmax_t start_size = journal_size();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (aim == Aim::JournalAppend && journal_size() > start_size) return true;
    if (aim == Aim::Rewrite && fs::exists(temp, ec)) return true;
    std::this_thread::sleep_for(100us);
  }
  return false;
}

size_t events_received(const std::string& base_url) {
  const Json st = test::dev_server_state(base_url);
  return st.contains("events") ? st["events"].size() : 0;
}

void agent_suite(const Options& o, std::mt19937& rng) {
  test::TempDir dir;
  test::DevServerProcess server;
  const std::string root = dir.sub("THORDATA");
  // Every fourth run starts with the log in the other folder, so the state moves at its start
  // and some kills land inside the move.
  const std::string folders[] = {dir.sub("logs"), dir.sub("logs-moved")};
  for (const auto& f : folders) fs::create_directories(f);
  int folder = 0;
  std::string logs = folders[folder];
  std::string state_path = join_path(logs, "varnock_forwarded.json");
  Json cfg = {{"thordata_path", root},
              {"scan_interval", 1},
              {"log_file", join_path(logs, "varnock.log")},
              {"qmr_missing_report_grace_seconds", 1},
              {"qmr_http_timeout", 10},
              {"qmr_max_forwards_per_pass", 40}};
  test::set_quick_forwarding(cfg, server.base_url());
  test::write_file(dir.sub("local/Varnock/config.json"), cfg.dump(2));
  test::ProcessOptions options;
  options.env = {{"LOCALAPPDATA", dir.sub("local")}, {"APPDATA", std::nullopt}, {"TZ", "UTC"}};
  options.working_dir = dir.str();

  Tree tree(root, rng);
  const int initial = o.events * 2 / 3;
  const int per_kill = o.kills > 0 ? (o.events - initial + o.kills - 1) / o.kills : 0;
  tree.add(o.kills > 0 ? initial : o.events, 0, o.kills);

  size_t last_entries = 0, progressed_kills = 0, kills_at_appends = 0, kills_at_rewrites = 0;
  auto first_upload = std::chrono::milliseconds(2000);
  size_t kills_at_moves = 0;
  for (int kill = 1; kill <= o.kills; ++kill) {
    const size_t received_before = events_received(server.base_url());
    const bool move = kill % 4 == 0;
    if (move) {
      folder = 1 - folder;
      logs = folders[folder];
      state_path = join_path(logs, "varnock_forwarded.json");
      cfg["log_file"] = join_path(logs, "varnock.log");
      test::write_file(dir.sub("local/Varnock/config.json"), cfg.dump(2));
    }
    test::Process agent(program("varnock-agent"), options);
    if (kill == 1) {
      // The first run measures the scale of the kill moments and is killed just after it.
      const auto start = std::chrono::steady_clock::now();
      test::wait_until([&] { return events_received(server.base_url()) > 0; }, 120s);
      first_upload = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 500)(rng)));
    } else if (move) {
      // Start-up, where the move happens: within the first few hundred milliseconds.
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(rng)));
      ++kills_at_moves;
    } else if (const Aim aim = static_cast<Aim>(kill % 3); aim != Aim::Random) {
      const auto limit = first_upload * 3 + 2000ms;
      if (wait_for_moment(aim, state_path, limit)) {
        ++(aim == Aim::JournalAppend ? kills_at_appends : kills_at_rewrites);
      }
    } else {
      std::this_thread::sleep_for(kill_delay(rng, first_upload));
    }
    agent.send_signal(SIGKILL);
    agent.wait(10s);
    // A kill before the move leaves the state in the other folder: the next run moves it.
    const std::string other = join_path(folders[1 - folder], "varnock_forwarded.json");
    check(!(fs::exists(state_path) && fs::exists(other)),
          "the state lies in one folder after kill " + std::to_string(kill));
    const auto state = check_state_file(fs::exists(state_path) ? state_path : other);
    check(!state || state->whole, "state file whole after kill " + std::to_string(kill));
    if (state && state->whole) {
      check(state->entries >= last_entries,
            "state lost entries after kill " + std::to_string(kill));
      last_entries = state->entries;
    }
    if (events_received(server.base_url()) > received_before) ++progressed_kills;
    tree.reports_due(kill);
    if (kill * per_kill + initial <= o.events) tree.add(per_kill, kill, o.kills);
  }
  tree.reports_due(o.kills + 1);
  const size_t expected = tree.events().size();

  // A last run to the end: every event with its report.
  test::Process agent(program("varnock-agent"), options);
  std::map<std::string, Json> received;
  const auto complete = [&] {
    received.clear();
    const Json st = test::dev_server_state(server.base_url());
    if (!st.contains("events")) return false;
    for (const Json& e : st["events"]) received[e["id"].get<std::string>()] = e;
    for (const Event& e : tree.events()) {
      const auto it = received.find(e.name);
      if (it == received.end()) return false;
      if (e.report_after_kill >= 0 && !it->second.value("has_report", false)) return false;
    }
    return true;
  };
  // However slow the disk, the run goes on while the server keeps receiving; a minute without
  // anything new means it is stuck.
  bool done = false;
  size_t last_count = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (!(done = complete()) && std::chrono::steady_clock::now() - last_progress < 60s &&
         agent.running()) {
    size_t uploads = 0;
    for (const auto& [id, e] : received) uploads += e.value("uploads", 0);
    if (uploads != last_count) {
      last_count = uploads;
      last_progress = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(500ms);
  }
  if (!done) {
    std::cerr << "agent output:\n" << agent.stdout_text() << agent.stderr_text() << std::endl;
  }
  agent.send_signal(SIGINT);
  agent.wait(10s);
  check(done, "every event reached the server with its report");

  // Uploads beyond the expected ones: one per event, two for an event whose report came late
  // (it may have gone alone first once its grace ran out).
  int duplicates = 0, duplicated_events = 0;
  for (const Event& e : tree.events()) {
    const auto it = received.find(e.name);
    if (it == received.end()) continue;
    const int allowed = e.report_after_kill > 0 ? 2 : 1;
    const int extra = it->second.value("uploads", 0) - allowed;
    if (extra > 0) {
      duplicates += extra;
      ++duplicated_events;
    }
  }
  const auto final_state = check_state_file(state_path);
  check(final_state && final_state->whole && final_state->entries == expected,
        "final state holds every event");
  for (const auto& f : folders) {
    check(bad_files(f) == 0, "no state file was ever moved aside as unusable");
  }
  check(duplicates <= o.kills, "duplicates (" + std::to_string(duplicates) +
                                   ") at most the number of kills (" + std::to_string(o.kills) +
                                   ")");
  std::cout << "agent: kills=" << o.kills << " first_upload_ms=" << first_upload.count()
            << " kill_rounds_with_uploads=" << progressed_kills
            << " kills_at_journal_appends=" << kills_at_appends
            << " kills_at_moves=" << kills_at_moves << " kills_at_rewrites=" << kills_at_rewrites
            << " events=" << expected << " received=" << received.size()
            << " duplicate_uploads=" << duplicates << " duplicated_events=" << duplicated_events
            << " state_entries=" << (final_state ? final_state->entries : 0) << std::endl;
}

void seeding_suite(const Options& o, std::mt19937& rng) {
  if (o.seed_kills <= 0) return;
  test::TempDir dir;
  const std::string root = dir.sub("THORDATA");
  const std::string state_path = dir.sub("seed/varnock_forwarded.json");
  Tree tree(root, rng);
  tree.add(1500, 0, 0);
  fs::create_directories(dir.sub("seed"));
  test::ProcessOptions options;
  options.args = {"--seed-state", "--thordata",     root, "--state",
                  state_path,     "--max-age-days", "30"};

  // How long a whole run takes here, so that the kills land inside it.
  const auto start = std::chrono::steady_clock::now();
  {
    test::TempDir probe_dir;
    test::ProcessOptions probe = options;
    probe.args[4] = probe_dir.sub("probe.json");
    test::Process run(program("varnock-forwarder"), probe);
    run.wait(120s);
  }
  const int full_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count());

  size_t last_entries = 0, partial_seen = 0;
  for (int kill = 1; kill <= o.seed_kills; ++kill) {
    test::Process seeding(program("varnock-forwarder"), options);
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(0, std::max(1, full_ms))(rng)));
    seeding.send_signal(SIGKILL);
    seeding.wait(10s);
    const auto state = check_state_file(state_path);
    check(!state || state->whole, "seeded state whole after kill " + std::to_string(kill));
    if (state && state->whole) {
      check(state->entries >= last_entries, "seeded state lost entries");
      last_entries = state->entries;
      if (state->entries > 0 && state->entries < tree.events().size()) ++partial_seen;
      if (o.verbose)
        std::cout << "  seeding kill " << kill << ": " << state->entries << " entries\n";
    }
  }
  test::Process rerun(program("varnock-forwarder"), options);
  const auto status = rerun.wait(120s);
  check(status && status->success(), "seeding rerun ends with status 0");
  const auto state = check_state_file(state_path);
  check(state && state->whole && state->entries == tree.events().size(),
        "seeding rerun completes the state");
  check(bad_files(dir.sub("seed")) == 0, "no seeded state was moved aside as unusable");
  std::cout << "seeding: kills=" << o.seed_kills << " partial_states_seen=" << partial_seen
            << " full_run_ms=" << full_ms << " events=" << tree.events().size()
            << " state_entries=" << (state ? state->entries : 0) << std::endl;
}

int run(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--kills" && has_value) {
      o.kills = std::stoi(argv[++i]);
    } else if (arg == "--seed-kills" && has_value) {
      o.seed_kills = std::stoi(argv[++i]);
    } else if (arg == "--events" && has_value) {
      o.events = std::stoi(argv[++i]);
    } else if (arg == "--verbose") {
      o.verbose = true;
    } else if (arg == "--seed" && has_value) {
      o.seed = static_cast<unsigned>(std::stoul(argv[++i]));
    } else {
      std::cerr << "usage: varnock-crash-test [--kills N] [--seed-kills N] [--events N] "
                   "[--seed S] [--verbose]\n";
      return 2;
    }
  }
  std::cout << "random seed " << o.seed << " (--seed repeats this run)" << std::endl;
  std::mt19937 rng(o.seed);
  agent_suite(o, rng);
  seeding_suite(o, rng);
  std::cout << (failures == 0 ? "PASSED" : "FAILED") << std::endl;
  return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace varnock

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return varnock::run(argc, argv);
}
