/*
 * Counts a run as soon as its timer is built, and at its end moves it from running to succeeded or
 * failed and records its duration. A non-null task_ marks a run as still open: a move hands it
 * over and Finish clears it, so Done and the destructor together record a run once.
 */
#include "metrics/task.h"

#include "metrics/trace_internal.h"

namespace moxel::metrics {

TaskTimer::TaskTimer(TaskMetric& task)
    : task_(&task), start_(std::chrono::steady_clock::now()), span_(-1), trace_gen_(0) {
  task.total_.fetch_add(1, std::memory_order_relaxed);
  task.current_.fetch_add(1, std::memory_order_relaxed);
  if (detail::TraceActive()) span_ = detail::BeginSpan(task, start_, &trace_gen_);
}

TaskTimer::TaskTimer(TaskTimer&& other) noexcept
    : task_(other.task_), start_(other.start_), span_(other.span_), trace_gen_(other.trace_gen_) {
  // Without a task, the moved-from timer's destructor records nothing.
  other.task_ = nullptr;
}

TaskTimer::~TaskTimer() {
  if (task_ != nullptr) Finish(false);
}

Error TaskTimer::Done(Error err) {
  if (task_ != nullptr) Finish(!err.ok());
  return err;
}

void TaskTimer::Tag(std::string_view tag) {
  if (span_ >= 0) detail::TagSpan(span_, trace_gen_, tag);
}

void TaskTimer::Finish(bool failed) {
  auto end = std::chrono::steady_clock::now();
  TaskMetric& t = *task_;
  task_ = nullptr;
  t.current_.fetch_sub(1, std::memory_order_relaxed);
  (failed ? t.errors_ : t.success_).fetch_add(1, std::memory_order_relaxed);
  t.durations_.Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start_).count());
  if (span_ >= 0) detail::EndSpan(span_, trace_gen_, end, failed);
}

}  // namespace moxel::metrics
