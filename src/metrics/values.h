// Counters, integer metrics and histograms.
//
// All are lock-free and may be updated from any number of threads at once; a reader sees each
// field consistent on its own (a count and a sum read together may be one update apart).
// Instances belong to a Scope (metrics/registry.h) and live as long as the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace moxel::metrics {

// A 64-bit counter that goes up and down.
class CounterMetric {
 public:
  void Inc(int64_t delta = 1) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Dec(int64_t delta = 1) { value_.fetch_sub(delta, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// A count that only rises (calls made, bytes sent): a scraper may take its rate.
class RisingMetric {
 public:
  void Inc(uint64_t delta = 1) {
    value_.fetch_add(static_cast<int64_t>(delta), std::memory_order_relaxed);
  }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations counted by the smallest upper bound they do not exceed, with their sum; a last
// bucket without bound takes the rest (NaN too).
class HistogramMetric {
 public:
  // The bounds are sorted; repeated, NaN and infinite ones are dropped.
  explicit HistogramMetric(std::vector<double> bounds);
  HistogramMetric(const HistogramMetric&) = delete;
  HistogramMetric& operator=(const HistogramMetric&) = delete;

  void Observe(double v);

  const std::vector<double>& Bounds() const { return bounds_; }
  // Element i counts the observations no larger than Bounds()[i]; one more element at the end
  // counts them all. Read bucket by bucket, so it may miss an update made meanwhile, but never
  // counts one twice.
  std::vector<int64_t> Cumulative() const;
  double Sum() const { return sum_.load(std::memory_order_relaxed); }

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<int64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<double> sum_{0};
};

// A series of observed integers: how many, their sum, the smallest, the largest and the latest.
class IntMetric {
 public:
  void Observe(int64_t v);

  int64_t Count() const { return count_.load(std::memory_order_relaxed); }
  int64_t Sum() const { return sum_.load(std::memory_order_relaxed); }
  // Min, Max and Recent are 0 before the first observation.
  int64_t Min() const;
  int64_t Max() const;
  int64_t Recent() const { return recent_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> sum_{0};
  std::atomic<int64_t> min_{std::numeric_limits<int64_t>::max()};
  std::atomic<int64_t> max_{std::numeric_limits<int64_t>::min()};
  std::atomic<int64_t> recent_{0};
};

namespace detail {
// Lowers (or raises) an atomic to v when v is smaller (larger); lock-free.
inline void StoreMin(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while (v < cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
inline void StoreMax(std::atomic<int64_t>& a, int64_t v) {
  int64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}
}  // namespace detail

inline void IntMetric::Observe(int64_t v) {
  count_.fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  detail::StoreMin(min_, v);
  detail::StoreMax(max_, v);
  recent_.store(v, std::memory_order_relaxed);
}

inline int64_t IntMetric::Min() const {
  return Count() == 0 ? 0 : min_.load(std::memory_order_relaxed);
}
inline int64_t IntMetric::Max() const {
  return Count() == 0 ? 0 : max_.load(std::memory_order_relaxed);
}

}  // namespace moxel::metrics
