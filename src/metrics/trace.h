// Traces: the spans of the timed tasks of one traced run, drawn as an SVG timeline.
//
// StartTrace() begins collecting: from then on every TaskTimer (metrics/task.h) that starts is
// recorded as a span with its thread and nesting depth, until StopTrace(). The runner traces the
// whole run of a command as the task "root" and saves the picture of TraceSVG. Spans
// beyond kMaxSpans are counted but not kept, so a long trace cannot exhaust memory. All
// functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::metrics {

inline constexpr size_t kMaxSpans = 1 << 18;

struct Span {
  std::string scope;
  std::string name;
  uint32_t thread = 0;   // small number of the thread, in order of first traced use
  int depth = 0;         // number of spans open on that thread when this one started
  int64_t start_ns = 0;  // since StartTrace
  int64_t end_ns = 0;    // since StartTrace; for a run still going, the time of the snapshot
  bool running = false;
  bool failed = false;
  std::string tag;  // set by TaskTimer::Tag; empty when none
};

// Starts collecting spans, dropping those of an earlier trace.
void StartTrace();
// Stops collecting; the spans stay available.
void StopTrace();
bool Tracing();

// The spans collected so far, in order of their start; and how many were dropped.
std::vector<Span> TraceSpans();
size_t DroppedSpans();

// The collected spans as a self-contained SVG document: one lane per thread, one bar per span
// (nested spans below their parent), a time axis, and each bar's name and duration.
std::string TraceSVG();

}  // namespace moxel::metrics
