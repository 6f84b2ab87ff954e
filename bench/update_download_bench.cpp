// The updater's memory while it receives a download: a loopback server offers zeros of each size
// given, and one real update attempt (the same function the tray's updater calls) fetches them.
// The download goes to its file as it arrives, so the peak resident size above the attempt's start
// should stay within a few MiB whatever the size; the zeros then fail the format test, and the
// file goes again. A size above the 512 MiB ceiling is cut off there.
// Usage: update_download_bench [--mib N]...   (default: 50 200 600)
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "update/update_apply.h"

namespace {

namespace fs = std::filesystem;

long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0) return std::strtol(line.c_str() + length, nullptr, 10);
  }
  return -1;
}

// From here on the peak resident size (VmHWM) counts afresh.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes_mib;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--mib") && i + 1 < argc) {
      const long value = std::atol(argv[++i]);
      if (value < 1) {
        std::fprintf(stderr, "--mib must be at least 1\n");
        return 2;
      }
      sizes_mib.push_back(value);
    } else {
      std::fprintf(stderr, "usage: update_download_bench [--mib N]...\n");
      return 2;
    }
  }
  if (sizes_mib.empty()) sizes_mib = {50, 200, 600};

  const fs::path dir =
      fs::temp_directory_path() / ("varnock-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "tmp");
  ::setenv("LOCALAPPDATA", dir.c_str(), 1);
  ::unsetenv("APPDATA");
  const fs::path exe = dir / "varnock";
  std::ofstream(exe, std::ios::binary) << std::string(200 * 1024, 'x');

  httplib::Server server;
  const std::string zeros(64 * 1024, '\0');
  server.Get(R"(/(\d+)\.bin)", [&](const httplib::Request& request, httplib::Response& response) {
    const size_t total = std::stoul(request.matches[1]) << 20;
    response.set_content_provider(total, "application/octet-stream",
                                  [&zeros](size_t offset, size_t length, httplib::DataSink& sink) {
                                    (void)offset;
                                    return sink.write(zeros.data(), std::min(length, zeros.size()));
                                  });
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  varnock::UpdaterContext context;
  context.version = "0.4.1";
  context.publisher = std::string(64, '0');
  context.executable_path = exe.string();
  context.temp_folder = (dir / "tmp").string();
  context.download_deadline_seconds = 600;

  int status = 0;
  std::printf("%10s %14s %14s %10s %s\n", "offered", "resident KiB", "peak above", "seconds",
              "left in temp");
  for (const long mib : sizes_mib) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(mib) + ".bin";
    if (!reset_peak()) {
      std::fprintf(stderr, "cannot reset the peak resident size (/proc/self/clear_refs)\n");
      status = 1;
      break;
    }
    const long before = status_kib("VmRSS:");
    const auto started = std::chrono::steady_clock::now();
    varnock::ApplyReport report;
    varnock::apply_update(url, context, &report);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long peak = status_kib("VmHWM:");
    const bool received = !report.refused_downloads.empty();
    const auto left = std::distance(fs::directory_iterator(dir / "tmp"), fs::directory_iterator());
    std::printf("%6ld MiB %14ld %+10ld KiB %10.1f %ld%s\n", mib, before, peak - before, seconds,
                static_cast<long>(left), received ? "" : " (not received in full)");
    if (left != 0) status = 1;
  }
  server.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
