// The metrics registry.
//
// One process-wide Registry (Default()) holds a Scope per module ("kvfile", "process", ...); a
// scope holds named counters (rising only, or up and down), integer metrics, histograms, timed
// tasks and stat sources (functions that report values when the registry is read). Objects are
// created on first use by name and live as long as the process, so references to them may be
// cached:
//
//   metrics::Scope& mon = metrics::Default().Scope("kvfile");
//   mon.Int("kvfile_batch_time_elapsed").Observe(ns);
//   auto task = mon.Task("Put"); ... task.Done(err);
//
// Lookups by name take a short lock; updates of the values are lock-free. Stats() walks every
// value, scopes and their members in creation order, and may run beside updates from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/task.h"
#include "metrics/values.h"

namespace moxel::metrics {

// Receives one value of a stat source: its name (within the source) and the value.
using StatFunc = std::function<void(std::string_view name, double value)>;
// A stat source calls its argument once per value.
using StatSource = std::function<void(const StatFunc&)>;

// What a value is to a scraper: a reading that may go either way, a count that only rises, or
// one line of a histogram.
enum class StatType { kGauge, kCounter, kHistogram };

// One value as Stats() reports it. Counters, integer metrics, histograms and sources are
// reported under their own names, which callers choose to say their module
// ("kvfile_batch_time_elapsed"); tasks, named after the operation ("Put"), under "scope.task".
// A field follows after a dot: "kvfile_batch_time_elapsed.max", "kvfile.Put.errors".
//
// A histogram reports its buckets first, each as field "le=<bound>" with the cumulative count
// and the bound in `bound` (the last one "le=+Inf"), then "sum" and "count", all typed
// kHistogram. Rising counters, and the fields of tasks and integer metrics that only rise
// (total, success, errors; count), are kCounter; everything else, sources included, kGauge.
struct StatKey {
  std::string_view scope;  // empty unless the value belongs to a task
  std::string_view metric;
  std::string_view field;  // empty for a counter
  StatType type = StatType::kGauge;
  double bound = 0;  // of a histogram bucket
  std::string FullName() const;
};

class Scope {
 public:
  explicit Scope(std::string_view name) : name_(name) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  const std::string& name() const { return name_; }

  // A counter that goes up and down, reported as a gauge.
  CounterMetric& Counter(std::string_view name);
  // A count that only rises, reported as a counter.
  RisingMetric& Rising(std::string_view name);
  IntMetric& Int(std::string_view name);
  // The histogram of that name; the bounds count only when it is made.
  HistogramMetric& Histogram(std::string_view name, const std::vector<double>& bounds);
  // The timed task of that name; Task(name) starts a run of it.
  TaskMetric& Func(std::string_view name);
  TaskTimer Task(std::string_view name) { return Func(name).Start(); }
  // Adds a source whose values are reported under "name.<value name>".
  void Source(std::string_view name, StatSource source);

  // Reports every value of this scope.
  void Stats(const std::function<void(const StatKey&, double)>& f) const;

 private:
  enum class Kind { kCounter, kRising, kInt, kHistogram, kTask, kSource };
  struct Entry {
    Kind kind;
    std::string name;
    std::unique_ptr<CounterMetric> counter;
    std::unique_ptr<RisingMetric> rising;
    std::unique_ptr<IntMetric> value;
    std::unique_ptr<HistogramMetric> histogram;
    std::vector<std::string> bucket_fields;  // "le=<bound>", for Stats
    std::unique_ptr<TaskMetric> task;
    StatSource source;
  };
  Entry& Find(Kind kind, std::string_view name, const std::vector<double>* bounds = nullptr);

  std::string name_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Entry>> entries_;          // creation order
  std::map<std::string, Entry*, std::less<>> index_[6];  // by Kind
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The scope of that name, made on first use.
  metrics::Scope& Scope(std::string_view name);
  // Every value of every scope, scopes in creation order.
  void Stats(const std::function<void(const StatKey&, double)>& f) const;
  // The scopes, in creation order.
  std::vector<const metrics::Scope*> Scopes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<metrics::Scope>> scopes_;
};

// The process-wide registry.
Registry& Default();

}  // namespace moxel::metrics
