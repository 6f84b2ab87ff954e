// The tray's memory over many agent-loop restarts (each settings save or edit of config.json is
// one): the tray's own loop control restarts a real agent loop, with forwarding and heartbeats
// on, and waits for each new loop's first cycle. Prints the heap in use and the resident size
// after a warm-up and after the restarts; "flat" means the heap grew by less than 1 MiB.
// Usage: tray_restart_bench [--restarts N] [--warm-up N]
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tray/agent_loop_control.h"

namespace {

namespace fs = std::filesystem;

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

size_t heap_in_use() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

bool wait_for_cycle(varnock::AgentLoopControl& control) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (control.state().get("status") == nlohmann::ordered_json("running")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Written an hour ago, so the forward pass takes it at once.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  int restarts = 200, warm_up = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--restarts"))
      restarts = value;
    else if (!std::strcmp(argv[i], "--warm-up"))
      warm_up = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (restarts < 1 || warm_up < 0) {
    std::fprintf(stderr, "--restarts must be at least 1, --warm-up at least 0\n");
    return 2;
  }

  const fs::path dir =
      fs::temp_directory_path() / ("varnock-restart-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  ::unsetenv("APPDATA");
  // A few units with events and reports, so each loop scans, selects and tries to send.
  for (int u = 0; u < 4; ++u) {
    const std::string unit = "UM" + std::to_string(11700 + u);
    const fs::path folder = dir / "THORDATA" / "Site" / unit;
    write(folder / (unit + "_20240101000000.MLG"), "log");
    for (int e = 0; e < 5; ++e) {
      const std::string name = unit + "_2024010100000" + std::to_string(e) + ".IDFW";
      write(folder / name, std::string(4096, static_cast<char>('a' + e)));
      write(folder / "TXT" / (name + ".txt"), "report");
    }
  }
  // Nothing listens on port 1: every heartbeat and upload fails at once, as with a server down.
  write(dir / "Varnock" / "config.json",
        "{\"thordata_path\": \"" + (dir / "THORDATA").string() +
            "\", \"scan_interval\": 3600, \"api_url\": \"http://127.0.0.1:1/api\", "
            "\"api_interval\": 1, \"qmr_forward_enabled\": true, "
            "\"qmr_url\": \"http://127.0.0.1:1\", \"qmr_forward_interval\": 1, "
            "\"update_source\": \"disabled\"}");

  // The loops' console lines go nowhere; the figures go to standard output at the end.
  std::fflush(stdout);
  const int saved_stdout = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  ::close(null_fd);
  const auto restore_stdout = [&] {
    std::fflush(stdout);
    ::dup2(saved_stdout, 1);
  };
  int status = 0;
  {
    varnock::AgentLoopControl control;
    control.start_watcher();
    bool ok = wait_for_cycle(control);
    for (int i = 0; ok && i < warm_up; ++i) {
      control.restart_watcher();
      ok = wait_for_cycle(control);
    }
    const size_t heap_before = heap_in_use();
    const long rss_before = resident_kib();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; ok && i < restarts; ++i) {
      control.restart_watcher();
      ok = wait_for_cycle(control);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The last loop's first cycle is over; what it holds now it also held after the warm-up.
    const size_t heap_after = heap_in_use();
    const long rss_after = resident_kib();
    restore_stdout();
    if (!ok) {
      std::fprintf(stderr, "an agent loop did not finish its first cycle within 30 s\n");
      status = 1;
    } else {
      const double growth_kib = (static_cast<double>(heap_after) - heap_before) / 1024.0;
      std::printf("restarts: %d after %d to warm up, %.1f s (%.1f ms each)\n", restarts, warm_up,
                  seconds, 1000.0 * seconds / restarts);
      std::printf("heap in use: %.1f KiB -> %.1f KiB (%+.1f KiB, %+.2f KiB per restart)\n",
                  heap_before / 1024.0, heap_after / 1024.0, growth_kib, growth_kib / restarts);
      std::printf("resident: %ld KiB -> %ld KiB (%+ld KiB)\n", rss_before, rss_after,
                  rss_after - rss_before);
      std::printf("%s\n", growth_kib < 1024.0 ? "flat (heap grew by less than 1 MiB)"
                                              : "NOT flat: the heap grew by 1 MiB or more");
    }
    control.close();
    control.stop_watcher();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
