// Seeding a large archive. With saves batched to at most one a second, seeding 20,000 event
// binaries should cost about what digesting them costs: `sha256sum` over the same files and our
// own digest loop are measured beside it. Saving after every entry, as a plain mark_forwarded
// loop does, is measured on smaller archives to show how that grows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "core/paths.h"
#include "forwarder/forward_state.h"
#include "forwarder/pending_events.h"
#include "forwarder/seeding.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUnits = 20;

struct Archive {
  std::string root;
  std::vector<std::string> files;
};

// `n` event binaries spread over 20 unit folders: waveforms of 24 KiB and histograms of 3 KiB,
// alternating, each with its own content. Made once per size and kept for the run.
const Archive& archive(int64_t n) {
  static varnock::test::TempDir dir;
  static std::map<int64_t, Archive> made;
  Archive& a = made[n];
  if (!a.root.empty()) return a;
  a.root = dir.sub("THORDATA-" + std::to_string(n));
  std::mt19937_64 rng(static_cast<uint64_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const bool waveform = i % 2 == 0;
    const std::string unit = "UM" + std::to_string(10000 + i % kUnits);
    const std::string folder = a.root + "/Project" + std::to_string(i % 2) + "/" + unit;
    char name[64];
    std::snprintf(name, sizeof name, "%s_2024%02d%02d%06lld.%s", unit.c_str(),
                  static_cast<int>(1 + i % 12), static_cast<int>(1 + i % 28),
                  static_cast<long long>(i % 240000), waveform ? "IDFW" : "IDFH");
    std::string data(waveform ? 24 * 1024 : 3 * 1024, '\0');
    for (size_t k = 0; k + 8 <= data.size(); k += 8) {
      const uint64_t v = rng();
      std::memcpy(&data[k], &v, 8);
    }
    fs::create_directories(folder);
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << data;
    a.files.push_back(path);
  }
  return a;
}

// Digests are cached per process by size, times and identity; touching every file makes the
// next pass read them all again, as a fresh process would.
void touch_all(const Archive& a) {
  const auto now = fs::file_time_type::clock::now();
  for (const auto& f : a.files) fs::last_write_time(f, now);
}

void bm_seed_archive(benchmark::State& state) {
  const Archive& a = archive(state.range(0));
  varnock::test::TempDir out;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    touch_all(a);
    const std::string path = out.sub("state-" + std::to_string(run++) + ".json");
    state.ResumeTiming();
    varnock::ForwardState store(path);
    const auto counts = varnock::seed_state_from_folder(a.root, store, 365);
    benchmark::DoNotOptimize(counts);
    if (counts.seeded != state.range(0)) state.SkipWithError("not everything was seeded");
  }
  state.counters["files"] = static_cast<double>(state.range(0));
}

void bm_sha256_of_files(benchmark::State& state) {
  const Archive& a = archive(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    touch_all(a);
    state.ResumeTiming();
    for (const auto& f : a.files) benchmark::DoNotOptimize(varnock::sha256_of_file(f));
  }
}

void bm_sha256sum_tool(benchmark::State& state) {
  const Archive& a = archive(state.range(0));
  const std::string command =
      "find '" + a.root + "' -type f -print0 | xargs -0 sha256sum > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("sha256sum failed");
  }
}

// One whole, synced rewrite of the state file per entry.
void bm_save_every_entry(benchmark::State& state) {
  const Archive& a = archive(state.range(0));
  varnock::test::TempDir out;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    touch_all(a);
    const std::string path = out.sub("state-" + std::to_string(run++) + ".json");
    state.ResumeTiming();
    varnock::ForwardState store(path);
    for (const auto& f : a.files) {
      store.mark_forwarded(varnock::sha256_of_file(f), varnock::final_component(f),
                           fs::file_size(f), true);
    }
  }
}

BENCHMARK(bm_seed_archive)->Arg(20000)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bm_sha256_of_files)
    ->Arg(20000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bm_sha256sum_tool)
    ->Arg(20000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bm_save_every_entry)
    ->Arg(1000)
    ->Arg(2000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
