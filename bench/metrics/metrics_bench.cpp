// Cost of the metrics facility on a hot path: a timed task run (cached and looked up by name),
// an integer observation, counter increments and a histogram observation, beside the baseline
// of two clock reads that a hand-written timing would need anyway; the histogram also beside
// per-bound cumulative counters, the way to keep buckets without a histogram kind.
#include <benchmark/benchmark.h>

#include <chrono>
#include <iterator>
#include <string>
#include <vector>

#include "metrics/registry.h"
#include "metrics/trace.h"

namespace {

using moxel::metrics::Default;

void BM_TwoClockReads(benchmark::State& state) {
  for (auto _ : state) {
    auto a = std::chrono::steady_clock::now();
    auto b = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(b - a);
  }
}
BENCHMARK(BM_TwoClockReads)->ThreadRange(1, 4);

void BM_TaskCached(benchmark::State& state) {
  static moxel::metrics::TaskMetric& task = Default().Scope("bench").Func("cached");
  for (auto _ : state) {
    auto t = task.Start();
    t.Done();
  }
}
BENCHMARK(BM_TaskCached)->ThreadRange(1, 4);

void BM_TaskByName(benchmark::State& state) {
  moxel::metrics::Scope& scope = Default().Scope("bench");
  for (auto _ : state) {
    auto t = scope.Task("by_name");
    t.Done();
  }
}
BENCHMARK(BM_TaskByName)->ThreadRange(1, 4);

void BM_TaskTraced(benchmark::State& state) {
  static moxel::metrics::TaskMetric& task = Default().Scope("bench").Func("traced");
  if (state.thread_index() == 0) moxel::metrics::StartTrace();
  for (auto _ : state) {
    auto t = task.Start();
    t.Done();
  }
  if (state.thread_index() == 0) moxel::metrics::StopTrace();
}
BENCHMARK(BM_TaskTraced);

void BM_IntObserve(benchmark::State& state) {
  static moxel::metrics::IntMetric& m = Default().Scope("bench").Int("bench_value");
  int64_t v = 0;
  for (auto _ : state) m.Observe(++v);
}
BENCHMARK(BM_IntObserve);

void BM_CounterInc(benchmark::State& state) {
  static moxel::metrics::CounterMetric& c = Default().Scope("bench").Counter("bench_count");
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_CounterInc);

void BM_RisingInc(benchmark::State& state) {
  static moxel::metrics::RisingMetric& c = Default().Scope("bench").Rising("bench_rising");
  for (auto _ : state) c.Inc();
}
BENCHMARK(BM_RisingInc);

// Latencies spread over the buckets of a seven-bound histogram, as a service's calls would be.
constexpr double kBounds[] = {0.001, 0.005, 0.025, 0.1, 0.5, 2, 10};
constexpr double kLatencies[] = {0.0004, 0.002, 0.003, 0.01, 0.04, 0.2, 0.7, 3, 20, 0.0008};

void BM_HistogramObserve(benchmark::State& state) {
  static moxel::metrics::HistogramMetric& h = Default().Scope("bench").Histogram(
      "bench_latency_seconds", {std::begin(kBounds), std::end(kBounds)});
  size_t i = 0;
  for (auto _ : state) h.Observe(kLatencies[i++ % std::size(kLatencies)]);
}
BENCHMARK(BM_HistogramObserve)->ThreadRange(1, 4);

// The same latencies kept as one counter per bound, each raised for every bound the value does
// not exceed, plus one for all: the cumulative form written at observation time.
void BM_CumulativeBucketCounters(benchmark::State& state) {
  static std::vector<moxel::metrics::CounterMetric*> buckets = [] {
    std::vector<moxel::metrics::CounterMetric*> b;
    for (size_t i = 0; i <= std::size(kBounds); ++i) {
      b.push_back(&Default().Scope("bench").Counter("bench_bucket_" + std::to_string(i)));
    }
    return b;
  }();
  size_t i = 0;
  for (auto _ : state) {
    double v = kLatencies[i++ % std::size(kLatencies)];
    for (size_t k = 0; k < std::size(kBounds); ++k) {
      if (v <= kBounds[k]) buckets[k]->Inc();
    }
    buckets.back()->Inc();
  }
}
BENCHMARK(BM_CumulativeBucketCounters)->ThreadRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
