// Span bookkeeping shared by TaskTimer and the trace writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace moxel::metrics {
class TaskMetric;
namespace detail {

// Whether a trace is being collected; one relaxed load on every task start.
bool TraceActive();
// Records the start of a span; returns its index (or -1 when dropped) and the trace generation.
int64_t BeginSpan(const TaskMetric& task, std::chrono::steady_clock::time_point start,
                  uint64_t* gen);
// Sets the tag of the span begun with that index and generation; nothing when the trace has
// moved on.
void TagSpan(int64_t index, uint64_t gen, std::string_view tag);
// Ends the span begun with that index and generation; nothing when the trace has moved on.
void EndSpan(int64_t index, uint64_t gen, std::chrono::steady_clock::time_point end, bool failed);

}  // namespace detail
}  // namespace moxel::metrics
