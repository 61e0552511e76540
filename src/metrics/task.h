// Timed tasks.
//
// A TaskMetric gathers the runs of one named operation: how many started, how many are running,
// how many ended well or with an error, and their durations. A run is measured by a TaskTimer:
//
//   auto task = scope.Task("Put");      // or, on a hot path, a cached TaskMetric& and Start()
//   ...
//   return task.Done(err);               // records the run; returns err unchanged
//
// A timer that is destroyed without Done() counts as a success. Starting and ending a run costs
// two clock reads and a few relaxed atomic operations; while a trace is being collected
// (metrics/trace.h) the run is also recorded as a span. All members are thread-safe; a
// TaskTimer itself belongs to one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/values.h"

namespace moxel::metrics {

class TaskMetric;

class TaskTimer {
 public:
  explicit TaskTimer(TaskMetric& task);
  TaskTimer(TaskTimer&& other) noexcept;
  TaskTimer(const TaskTimer&) = delete;
  TaskTimer& operator=(const TaskTimer&) = delete;
  TaskTimer& operator=(TaskTimer&&) = delete;
  ~TaskTimer();

  // Ends the run, a failure when err is an error. Later calls do nothing. Returns err.
  Error Done(Error err = {});
  // Attaches a tag to the run, such as the peer it is about; a trace shows it with the span.
  // Costs nothing more while no trace is being collected.
  void Tag(std::string_view tag);

 private:
  void Finish(bool failed);
  TaskMetric* task_;
  std::chrono::steady_clock::time_point start_;
  int64_t span_;        // index of this run's span in the trace, or -1
  uint64_t trace_gen_;  // which trace that index belongs to
};

class TaskMetric {
 public:
  TaskMetric(std::string_view scope, std::string_view name) : scope_(scope), name_(name) {}
  TaskMetric(const TaskMetric&) = delete;
  TaskMetric& operator=(const TaskMetric&) = delete;

  // Starts one run.
  TaskTimer Start() { return TaskTimer(*this); }

  const std::string& scope() const { return scope_; }
  const std::string& name() const { return name_; }

  int64_t Total() const { return total_.load(std::memory_order_relaxed); }
  int64_t Current() const { return current_.load(std::memory_order_relaxed); }
  int64_t Successes() const { return success_.load(std::memory_order_relaxed); }
  int64_t Errors() const { return errors_.load(std::memory_order_relaxed); }
  // Durations of the ended runs, in nanoseconds.
  const IntMetric& Durations() const { return durations_; }

 private:
  friend class TaskTimer;
  std::string scope_;
  std::string name_;
  std::atomic<int64_t> total_{0};
  std::atomic<int64_t> current_{0};
  std::atomic<int64_t> success_{0};
  std::atomic<int64_t> errors_{0};
  IntMetric durations_;
};

}  // namespace moxel::metrics
