// Disk taken by the agent log over simulated days: an agent's cycle lines for a number of units,
// written through log_message with the day driven by a clock, and the retention applied at start
// as the agent loop does. Prints what stays on disk and how many days' worth of lines that is.
// Usage: log_retention_bench [--days N] [--units N] [--retention-days N] [--cycles-per-day N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/times.h"
#include "log/agent_log.h"

namespace {

namespace fs = std::filesystem;

class SimulatedClock final : public varnock::Clock {
 public:
  varnock::TimePoint now() const override { return now_; }
  varnock::TimePoint now_{};
};

uintmax_t bytes_in(const fs::path& folder, int& files) {
  uintmax_t total = 0;
  files = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    total += e.file_size();
    ++files;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  int days = 40, units = 50, retention = 30, cycles_per_day = 144;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int value = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--days"))
      days = value;
    else if (!std::strcmp(argv[i], "--units"))
      units = value;
    else if (!std::strcmp(argv[i], "--retention-days"))
      retention = value;
    else if (!std::strcmp(argv[i], "--cycles-per-day"))
      cycles_per_day = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (days < 1 || units < 1 || retention < 1 || cycles_per_day < 1) {
    std::fprintf(stderr, "sizes must be at least 1\n");
    return 2;
  }
  const fs::path folder =
      fs::temp_directory_path() / ("varnock-log-retention-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const std::string log = (folder / "varnock.log").string();

  SimulatedClock clock;
  varnock::LocalDateTime start;
  start.time = date::local_days(date::year(2024) / 1 / 1);
  const varnock::TimePoint first = varnock::local_to_utc(start, varnock::local_zone());
  const auto step = std::chrono::duration_cast<varnock::TimePoint::duration>(
      std::chrono::seconds(86400) / cycles_per_day);
  uintmax_t written = 0;
  for (int day = 0; day < days; ++day) {
    for (int c = 0; c < cycles_per_day; ++c) {
      clock.now_ = first + std::chrono::hours(24 * day) + step * c;
      // Each agent start applies the retention; one start a day, as a workstation rebooted daily.
      if (c == 0) varnock::keep_rotated_logs(log, retention, clock);
      for (int u = 0; u < units; ++u) {
        const std::string line = "UM" + std::to_string(5000 + u) +
                                 "   Age: 0h 5m  Last: 2024-06-01 09:45:00  Project: Project " +
                                 std::to_string(u % 10);
        varnock::log_message(log, true, line, clock);
        written += 28 + line.size();  // time (whole seconds), space, line, CR LF
      }
    }
  }
  int files = 0;
  const uintmax_t kept = bytes_in(folder, files);
  const double per_day = static_cast<double>(written) / days;
  std::printf(
      "{\"days\": %d, \"units\": %d, \"retention_days\": %d, \"cycles_per_day\": %d, "
      "\"bytes_written\": %ju, \"bytes_kept\": %ju, \"files\": %d, \"days_kept\": %.2f, "
      "\"bytes_per_day_at_60s\": %.0f}\n",
      days, units, retention, cycles_per_day, written, kept, files, kept / per_day,
      per_day * 1440.0 / cycles_per_day);
  fs::remove_all(folder);
  return 0;
}
