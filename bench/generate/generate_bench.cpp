// Attempts per second of the key search behind GenerateKeys, for one worker and for every core,
// beside one fresh key per attempt (the key maker alone, no hashing).
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "crypto/key.h"
#include "identity/generate.h"
#include "nodeid/version.h"

namespace {

using namespace moxel;

void BM_FreshKey(benchmark::State& state) {
  for (auto _ : state) {
    auto key = crypto::GeneratePrivateKey();
    if (!key) state.SkipWithError("key generation failed");
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshKey)->UseRealTime();

// Each iteration runs one search until the workers together have made 2000 keys per worker.
void BM_GenerateKeys(benchmark::State& state) {
  unsigned workers = static_cast<unsigned>(state.range(0));
  nodeid::IDVersion version = *nodeid::GetIDVersion(0);
  int64_t attempts = 0;
  for (auto _ : state) {
    std::atomic<int64_t> made{0};
    const int64_t target = 2000 * static_cast<int64_t>(workers);
    Error err = identity::GenerateKeys(Context::Background(), 0, workers, version,
                                       [&](const identity::GeneratedKey&) -> Result<bool> {
                                         return made.fetch_add(1) + 1 >= target;
                                       });
    if (err) state.SkipWithError(err.String().c_str());
    attempts += made.load();
  }
  state.SetItemsProcessed(attempts);
  state.counters["workers"] = workers;
}
BENCHMARK(BM_GenerateKeys)
    ->Arg(1)
    ->Arg(static_cast<int64_t>(std::max(1u, std::thread::hardware_concurrency())))
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
