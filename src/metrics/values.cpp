#include "metrics/values.h"

#include <algorithm>
#include <cmath>

namespace moxel::metrics {

HistogramMetric::HistogramMetric(std::vector<double> bounds) {
  std::sort(bounds.begin(), bounds.end());
  for (double b : bounds) {
    if (!std::isfinite(b) || (!bounds_.empty() && b <= bounds_.back())) continue;
    bounds_.push_back(b);
  }
  counts_ = std::make_unique<std::atomic<int64_t>[]>(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

void HistogramMetric::Observe(double v) {
  // lower_bound finds the first bound >= v; NaN compares false with every bound and would
  // land in the first bucket, so it goes to the last one, as "+Inf" counts everything.
  size_t i = std::isnan(v)
                 ? bounds_.size()
                 : static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) -
                                       bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
}

std::vector<int64_t> HistogramMetric::Cumulative() const {
  std::vector<int64_t> out(bounds_.size() + 1);
  int64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    out[i] = running;
  }
  return out;
}

}  // namespace moxel::metrics
