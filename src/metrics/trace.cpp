/*
 * Collects the spans of timed tasks in one process-wide list under a mutex and draws a snapshot of
 * them as SVG. Callers hold a span as its index plus the generation of the trace it began in.
 * StartTrace empties the list and raises the generation, so a late tag or end from an earlier
 * trace is ignored and cannot hit a new span at the same index. Lane numbers and nesting depth are
 * kept per thread, and the drawing works on copies, without holding the lock.
 */
#include "metrics/trace.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "base/duration.h"
#include "metrics/markup.h"
#include "metrics/task.h"
#include "metrics/trace_internal.h"

namespace moxel::metrics {
namespace {

using Clock = std::chrono::steady_clock;

struct SpanRec {
  // Not owned. TraceSpans reads the scope and name through it later, so the metric must outlive
  // its spans in the list.
  const TaskMetric* task;
  uint32_t thread;
  int depth;
  int64_t start_ns;
  int64_t end_ns;  // -1 while running
  bool failed;
  std::string tag;
};

struct TraceState {
  std::atomic<bool> active{false};
  std::atomic<uint32_t> next_thread{0};
  std::mutex mu;
  uint64_t gen = 0;  // guarded by mu
  Clock::time_point t0;
  std::vector<SpanRec> spans;
  size_t dropped = 0;
};

TraceState& State() {
  // Allocated once and not deleted, so a task that ends during process exit still finds a usable
  // mutex and list.
  static TraceState* s = new TraceState();
  return *s;
}

// Per thread: its lane number (0 = not yet assigned) and how many traced spans it has open.
thread_local uint32_t tls_lane = 0;
thread_local int tls_depth = 0;

int64_t Since(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t - t0).count();
}

}  // namespace

namespace detail {

bool TraceActive() { return State().active.load(std::memory_order_relaxed); }

int64_t BeginSpan(const TaskMetric& task, Clock::time_point start, uint64_t* gen) {
  TraceState& s = State();
  // fetch_add returns the old value, so the first thread gets lane 1 and 0 keeps its meaning of
  // unassigned. A thread keeps its lane in later traces.
  if (tls_lane == 0) tls_lane = s.next_thread.fetch_add(1, std::memory_order_relaxed) + 1;
  std::lock_guard lock(s.mu);
  // Tested again under the lock, because StopTrace may have run since the caller's unlocked test.
  // Once StopTrace has returned, no span is added until the next StartTrace.
  if (!s.active.load(std::memory_order_relaxed)) return -1;
  if (s.spans.size() >= kMaxSpans) {
    ++s.dropped;
    return -1;
  }
  *gen = s.gen;
  // The start was read before the lock was taken, so it can lie before t0 when StartTrace ran in
  // between; such a start becomes 0. The depth is stored before it is raised, which gives an
  // outermost span depth 0. The early returns above leave the depth alone, and a timer holding -1
  // does not call EndSpan, so raising and lowering stay paired.
  s.spans.push_back(
      SpanRec{&task, tls_lane, tls_depth, std::max<int64_t>(0, Since(s.t0, start)), -1, false, {}});
  ++tls_depth;
  return static_cast<int64_t>(s.spans.size() - 1);
}

void TagSpan(int64_t index, uint64_t gen, std::string_view tag) {
  TraceState& s = State();
  std::lock_guard lock(s.mu);
  if (gen != s.gen || static_cast<size_t>(index) >= s.spans.size()) return;
  s.spans[static_cast<size_t>(index)].tag = tag;
}

void EndSpan(int64_t index, uint64_t gen, Clock::time_point end, bool failed) {
  TraceState& s = State();
  // Lowered before the generation test: the span raised the depth when it began, even if its trace
  // has been replaced since. Returning first would leave later spans of this thread nested too
  // deep.
  if (tls_depth > 0) --tls_depth;
  std::lock_guard lock(s.mu);
  if (gen != s.gen || static_cast<size_t>(index) >= s.spans.size()) return;
  SpanRec& r = s.spans[static_cast<size_t>(index)];
  // A start that was raised to 0 can lie after the end. The max keeps the duration from going
  // negative and the end from looking like the -1 of a running span.
  r.end_ns = std::max(r.start_ns, Since(s.t0, end));
  r.failed = failed;
}

}  // namespace detail

void StartTrace() {
  TraceState& s = State();
  std::lock_guard lock(s.mu);
  ++s.gen;
  s.spans.clear();
  s.dropped = 0;
  s.t0 = Clock::now();
  s.active.store(true, std::memory_order_relaxed);
}

void StopTrace() {
  TraceState& s = State();
  std::lock_guard lock(s.mu);
  // Spans that are still open keep a valid index and generation, so EndSpan can complete them
  // after the stop.
  s.active.store(false, std::memory_order_relaxed);
}

bool Tracing() { return detail::TraceActive(); }

std::vector<Span> TraceSpans() {
  TraceState& s = State();
  std::lock_guard lock(s.mu);
  // One clock reading serves the whole snapshot, so all running spans end at the same moment in
  // it.
  int64_t now = Since(s.t0, Clock::now());
  std::vector<Span> out;
  out.reserve(s.spans.size());
  for (const SpanRec& r : s.spans) {
    Span sp;
    sp.scope = r.task->scope();
    sp.name = r.task->name();
    sp.thread = r.thread;
    sp.depth = r.depth;
    sp.start_ns = r.start_ns;
    sp.running = r.end_ns < 0;
    sp.end_ns = sp.running ? std::max(now, r.start_ns) : r.end_ns;
    sp.failed = r.failed;
    sp.tag = r.tag;
    out.push_back(std::move(sp));
  }
  return out;
}

size_t DroppedSpans() {
  TraceState& s = State();
  std::lock_guard lock(s.mu);
  return s.dropped;
}

namespace {

constexpr double kWidth = 1200;  // drawing width of the time axis, pixels
constexpr double kMargin = 10;
constexpr double kAxis = 40;        // height of the header with the time axis
constexpr double kRow = 20;         // height of one nesting level
constexpr double kLaneGap = 14;     // space between thread lanes, holding the lane's label
constexpr double kCharWidth = 6.5;  // rough width of one character at font-size 11

}  // namespace

std::string TraceSVG() {
  std::vector<Span> spans = TraceSpans();
  size_t dropped = DroppedSpans();
  // Starts at 1 because the bars are scaled by dividing by it, and a trace whose spans all end at
  // 0 would otherwise divide by zero.
  int64_t total = 1;
  std::map<uint32_t, int> lane_depth;  // thread -> deepest nesting level
  for (const Span& sp : spans) {
    total = std::max(total, sp.end_ns);
    int& d = lane_depth[sp.thread];
    d = std::max(d, sp.depth);
  }
  std::map<uint32_t, double> lane_top;
  double y = kAxis;
  // A lane has one row per level from 0 to its deepest. With a deepest level of 2 the first lane
  // has its bars from y = 40 + 14 = 54 and takes 14 + 3 * 20 + 4 = 78 pixels, so the next lane
  // begins at 118.
  for (auto& [thread, depth] : lane_depth) {
    lane_top[thread] = y + kLaneGap;
    y += kLaneGap + (depth + 1) * kRow + 4;
  }
  double height = y + kMargin + (dropped ? 16 : 0);
  double width = kWidth + 2 * kMargin;

  std::string out;
  out += Format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
      "font-family=\"sans-serif\" font-size=\"11\">\n",
      static_cast<int>(width), static_cast<int>(height));
  out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out += Format("<text x=\"%d\" y=\"14\" font-size=\"13\">trace: %d spans, %s</text>\n",
                static_cast<int>(kMargin), spans.size(), FormatDuration(Duration(total)));
  // Time axis with ten ticks.
  for (int i = 0; i <= 10; ++i) {
    double x = kMargin + kWidth * i / 10.0;
    out += Format("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\" stroke=\"#ccc\"/>\n", x,
                  static_cast<int>(kAxis - 10), x, static_cast<int>(height - kMargin));
    out += Format("<text x=\"%.1f\" y=\"%d\" fill=\"#666\">%s</text>\n", x + 2,
                  static_cast<int>(kAxis - 12), FormatDuration(Duration(total * i / 10)));
  }
  for (auto& [thread, top] : lane_top) {
    out += Format("<text x=\"%d\" y=\"%.1f\" fill=\"#333\">thread %d</text>\n",
                  static_cast<int>(kMargin), top - 3, thread);
  }
  for (const Span& sp : spans) {
    // With a total of 2 s, a span from 0.5 s to 1 s starts at 10 + 300 = 310 and is 300 pixels
    // wide. The minimum width of one pixel keeps very short spans visible.
    double x = kMargin + kWidth * static_cast<double>(sp.start_ns) / static_cast<double>(total);
    double w = std::max(
        1.0, kWidth * static_cast<double>(sp.end_ns - sp.start_ns) / static_cast<double>(total));
    double top = lane_top[sp.thread] + sp.depth * kRow;
    // Escaped before it goes into the title and text elements, where a raw < or & would break the
    // XML.
    std::string label =
        detail::EscapeMarkup(sp.scope + "." + sp.name + (sp.tag.empty() ? "" : "(" + sp.tag + ")"));
    std::string took = FormatDuration(Duration(sp.end_ns - sp.start_ns));
    const char* fill = sp.failed ? "#e8a0a0" : (sp.running ? "#f0e0a0" : "#a0c8e8");
    out += Format(
        "<g><title>%s %s%s%s</title>"
        "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%d\" fill=\"%s\" stroke=\"#557\" "
        "stroke-width=\"0.5\"/>",
        label, took, sp.failed ? " (failed)" : "", sp.running ? " (running)" : "", x, top, w,
        static_cast<int>(kRow - 2), fill);
    std::string text = label + " " + took;
    // The text is drawn only where it is estimated to fit: 20 characters need a bar wider than 130
    // pixels. Narrower bars still carry the label and duration in their title.
    if (w > static_cast<double>(text.size()) * kCharWidth) {
      out += Format("<text x=\"%.1f\" y=\"%.1f\">%s</text>", x + 3, top + kRow - 7, text);
    }
    out += "</g>\n";
  }
  if (dropped) {
    out += Format("<text x=\"%d\" y=\"%d\" fill=\"#a00\">%d further spans not kept</text>\n",
                  static_cast<int>(kMargin), static_cast<int>(height - kMargin), dropped);
  }
  out += "</svg>\n";
  return out;
}

}  // namespace moxel::metrics
