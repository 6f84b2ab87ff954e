// Costs of the forwarder's steady state: a selection pass over a tree whose events are all
// forwarded (digest cache warm) against merely listing the tree with modification times, and the
// forward state's lookups, save and load at 100,000 entries.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "core/paths.h"
#include "forwarder/forward_state.h"
#include "forwarder/pending_events.h"
#include "platform/digest.h"
#include "temp_dir.h"

namespace varnock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kUnits = 20;
constexpr int kEventsPerUnit = 1000;
constexpr size_t kEventBytes = 4096;

// The temp dir is declared before root, so it is built first and root's initializer can call
// dir.sub on it; reordering these members would break that.
struct Tree {
  test::TempDir dir;
  std::string root = dir.sub("THORDATA");
  std::unique_ptr<ForwardState> state;
};

// 20,000 forwarded event binaries in 20 unit folders, built once.
Tree& forwarded_tree() {
  static Tree tree;
  // The lambda runs once, on the first call, and builds the whole tree; every later call returns
  // the same tree without touching the disk.
  static const bool kBuilt = [](Tree* t) {
    t->state = std::make_unique<ForwardState>(t->dir.sub("state.json"));
    const auto old = std::chrono::system_clock::now() - 1h;
    std::string content(kEventBytes, 'x');
    for (int u = 0; u < kUnits; ++u) {
      // Units are spread over four project folders by u % 4, so unit 5 lands in Project1/UM5.
      const std::string unit = join_path(join_path(t->root, "Project" + std::to_string(u % 4)),
                                         "UM" + std::to_string(u));
      fs::create_directories(unit);
      for (int e = 0; e < kEventsPerUnit; ++e) {
        char name[64];
        // The month is 1 + e % 12, the day 1 + e % 28, and e is padded to six digits: for u = 3
        // and e = 13 this gives UM3_20240214000013.IDFW.
        std::snprintf(name, sizeof name, "UM%d_2024%02d%02d%06d.IDFW", u, 1 + e % 12, 1 + e % 28,
                      e);
        const std::string path = join_path(unit, name);
        // Only the first 32 bytes are overwritten with "u/e", so each file's content, and so its
        // digest, differs while the size stays kEventBytes.
        std::snprintf(content.data(), 32, "%d/%d", u, e);
        std::ofstream(path, std::ios::binary) << content;
        // Each file is set back one hour plus e seconds, so no two events in a unit share a time.
        test::set_mtime(path, old - std::chrono::seconds(e));
        // Every event is recorded without a save, so the state holds all 20,000 digests before any
        // pass runs.
        t->state->mark_forwarded_unsaved(sha256_hex(content), name, content.size(), true);
      }
    }
    return true;
  }(&tree);
  (void)kBuilt;
  return tree;
}

void bm_selection_second_pass(benchmark::State& s) {
  Tree& t = forwarded_tree();
  find_pending_events(t.root, *t.state, 3650);  // warms the digest cache
  // The counter below is the difference from this snapshot, so it counts only files read during
  // the timed passes.
  const DigestStats before = digest_stats();
  for (auto _ : s) {
    auto pairs = find_pending_events(t.root, *t.state, 3650);
    benchmark::DoNotOptimize(pairs);
  }
  s.counters["files_read"] = static_cast<double>(digest_stats().files_read - before.files_read);
  s.counters["events"] = kUnits * kEventsPerUnit;
}
BENCHMARK(bm_selection_second_pass)->Unit(benchmark::kMillisecond);

void bm_listing_with_modification_times(benchmark::State& s) {
  Tree& t = forwarded_tree();
  for (auto _ : s) {
    size_t n = 0;
    // The same folders are walked with no digest or state lookups, as a baseline for the selection
    // pass.
    for (const UnitDir& unit : iter_unit_dirs(t.root)) {
      for (const auto& e : fs::directory_iterator(utf8_path(unit.path))) {
        auto mtime = fs::last_write_time(e.path());
        benchmark::DoNotOptimize(mtime);
        ++n;
      }
    }
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(bm_listing_with_modification_times)->Unit(benchmark::kMillisecond);

// What every pass would cost without the cache: reading and digesting every binary.
void bm_digest_every_binary(benchmark::State& s) {
  Tree& t = forwarded_tree();
  std::vector<char> buf(65536);
  for (auto _ : s) {
    for (const UnitDir& unit : iter_unit_dirs(t.root)) {
      for (const auto& e : fs::directory_iterator(utf8_path(unit.path))) {
        Sha256 sha;
        std::ifstream in(e.path(), std::ios::binary);
        // A short final read fails but still leaves gcount above zero, so the tail is hashed; a
        // 4096-byte file takes one such read, then a read with gcount 0 ends the loop.
        while (in.read(buf.data(), buf.size()) || in.gcount() > 0)
          sha.update(buf.data(), in.gcount());
        benchmark::DoNotOptimize(sha.hex_digest());
      }
    }
  }
}
BENCHMARK(bm_digest_every_binary)->Unit(benchmark::kMillisecond);

// Keys are digests of the decimal text of i, so the state below holds those of 0 to 99,999.
std::string digest_of(int i) { return sha256_hex(std::to_string(i)); }

struct BigState {
  test::TempDir dir;
  std::unique_ptr<ForwardState> state;
};

BigState& big_state() {
  static BigState big;
  static const bool kBuilt = [](BigState* b) {
    b->state = std::make_unique<ForwardState>(b->dir.sub("state.json"));
    for (int i = 0; i < 100'000; ++i) {
      // Every third entry, where i % 3 is 0, is stored with false as its last argument.
      b->state->mark_forwarded_unsaved(digest_of(i), "UM11719_20231219163444.IDFW", 123456,
                                       i % 3 != 0);
    }
    // Saved once here so the file exists for the load benchmark.
    b->state->save();
    return true;
  }(&big);
  (void)kBuilt;
  return big;
}

void bm_status_lookup100k(benchmark::State& s) {
  BigState& b = big_state();
  std::vector<std::string> keys;
  // The largest key is 999 × 97 = 96,903, below 100,000, so every lookup finds an entry.
  for (int i = 0; i < 1000; ++i) keys.push_back(digest_of(i * 97 % 200'000));
  size_t i = 0;
  for (auto _ : s) {
    benchmark::DoNotOptimize(b.state->status(keys[i++ % keys.size()]));
  }
}
BENCHMARK(bm_status_lookup100k);

void bm_save100k(benchmark::State& s) {
  BigState& b = big_state();
  for (auto _ : s) {
    if (!b.state->save()) s.SkipWithError("save failed");
  }
  // The counter is the state file's size after the last save.
  s.counters["bytes"] = static_cast<double>(fs::file_size(b.state->path()));
}
BENCHMARK(bm_save100k)->Unit(benchmark::kMillisecond);

void bm_load100k(benchmark::State& s) {
  BigState& b = big_state();
  for (auto _ : s) {
    // Each iteration builds a fresh state from the saved file, so the whole load is timed.
    ForwardState loaded(b.state->path());
    if (loaded.count() != 100'000) s.SkipWithError("wrong count");
  }
}
BENCHMARK(bm_load100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace varnock

BENCHMARK_MAIN();
