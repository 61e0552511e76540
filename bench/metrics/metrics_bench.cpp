// Cost of the metrics facility on a hot path: a timed task run (cached and looked up by name),
// an integer observation and a counter increment, beside the baseline of two clock reads that a
// hand-written timing would need anyway.
#include <benchmark/benchmark.h>

#include <chrono>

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

}  // namespace

BENCHMARK_MAIN();
