// The heartbeat's log tail on logs of growing size: reading backwards from the end should cost the
// same for a 1 GiB log as for a small one. A whole-file read is measured beside it for scale.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "core/json_text.h"
#include "log/agent_log.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

const std::string kLine =
    "2024-06-01T12:00:00.123456+00:00 UM11719  Age: 2h 15m  Last: 2024-06-01 09:45:00  "
    "Project: Quarry North\r\n";

// Logs by size in MiB, made once per run. The front of a big log is a sparse hole (zero bytes,
// one long line to the reader) so that making it is quick; the last 4 MiB are real lines, which
// is all a tail read looks at.
const std::string& log_of_size(int64_t mib) {
  static varnock::test::TempDir dir;
  static std::map<int64_t, std::string> logs;
  auto& path = logs[mib];
  if (!path.empty()) return path;
  path = dir.sub("varnock-" + std::to_string(mib) + ".log");
  const int64_t total = mib << 20;
  const int64_t real = std::min<int64_t>(total, int64_t{4} << 20);
  { std::ofstream out(path, std::ios::binary); }
  fs::resize_file(path, static_cast<uintmax_t>(total - real));
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::string chunk;
  while (static_cast<int64_t>(chunk.size()) + static_cast<int64_t>(kLine.size()) <= real) {
    chunk += kLine;
  }
  out << chunk;
  return path;
}

void bm_read_log_tail(benchmark::State& state) {
  const std::string& path = log_of_size(state.range(0));
  for (auto _ : state) {
    auto tail = varnock::read_log_tail(path, 25);
    if (!tail || tail->size() != 25) state.SkipWithError("short tail");
    benchmark::DoNotOptimize(tail);
  }
  state.counters["log_MiB"] = static_cast<double>(state.range(0));
}
BENCHMARK(bm_read_log_tail)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

// What reading the whole file and splitting it costs: the plain way the tail could be had.
void bm_read_whole_log(benchmark::State& state) {
  const std::string& path = log_of_size(state.range(0));
  for (auto _ : state) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string text = varnock::utf8_replace_invalid(s.str());
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["log_MiB"] = static_cast<double>(state.range(0));
}
BENCHMARK(bm_read_whole_log)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
