#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/registry.h"
#include "metrics/timed.h"
#include "metrics/trace.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::metrics {
namespace {

// The map sorts by name and so loses the registry's order; the creation order test collects into a
// vector instead.
std::map<std::string, double> Collect(const Registry& r) {
  std::map<std::string, double> out;
  r.Stats([&](const StatKey& k, double v) { out[k.FullName()] = v; });
  return out;
}

TEST(Metrics, ValuesAddUpUnderConcurrentUpdates) {
  Registry r;
  Scope& s = r.Scope("kvfile");
  constexpr int kThreads = 4, kPerThread = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        s.Counter("puts").Inc();
        // The threads cover 0 to 39999 with each value seen once, so min, max and sum are known
        // whatever the interleaving: the sum is 40000 * 39999 / 2 = 799980000.
        s.Int("kvfile_batch_time_elapsed").Observe(t * kPerThread + i);
        auto task = s.Task("Put");
        // Nine tasks in ten are never told their outcome; their destructor ends them as successes.
        // That gives 4000 errors and 36000 successes.
        if (i % 10 == 0) {
          task.Done(Error::Msg("boom"));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Lookups by name return the same objects.
  EXPECT_EQ(&s, &r.Scope("kvfile"));
  EXPECT_EQ(&s.Func("Put"), &s.Func("Put"));

  auto m = Collect(r);
  const double n = kThreads * kPerThread;
  EXPECT_EQ(m["puts"], n);
  EXPECT_EQ(m["kvfile_batch_time_elapsed.count"], n);
  EXPECT_EQ(m["kvfile_batch_time_elapsed.min"], 0);
  EXPECT_EQ(m["kvfile_batch_time_elapsed.max"], n - 1);
  EXPECT_EQ(m["kvfile_batch_time_elapsed.sum"], n * (n - 1) / 2);
  EXPECT_EQ(m["kvfile.Put.total"], n);
  EXPECT_EQ(m["kvfile.Put.current"], 0);
  EXPECT_EQ(m["kvfile.Put.errors"], n / 10);
  EXPECT_EQ(m["kvfile.Put.success"], n - n / 10);
  EXPECT_GE(m["kvfile.Put.duration_max"], m["kvfile.Put.duration_min"]);
}

TEST(Metrics, RunningTasksAndMovedTimersCountOnce) {
  Registry r;
  TaskMetric& t = r.Scope("s").Func("Op");
  {
    TaskTimer a = t.Start();
    EXPECT_EQ(t.Current(), 1);
    // The move hands the running task to b. Done on a must then do nothing, or Current would fall
    // to 0 here and the task would be counted twice.
    TaskTimer b = std::move(a);
    a.Done(Error::Msg("ignored: moved from"));
    EXPECT_EQ(t.Current(), 1);
    Error e = Error::Msg("x");
    // Done returns the error it was given, so a caller can finish the timer and return in one
    // expression.
    EXPECT_EQ(b.Done(e).String(), "x");
    b.Done();  // a second Done changes nothing
  }
  // The destructors of both timers have run by now and added nothing, which is why Successes stays
  // 0.
  EXPECT_EQ(t.Total(), 1);
  EXPECT_EQ(t.Current(), 0);
  EXPECT_EQ(t.Errors(), 1);
  EXPECT_EQ(t.Successes(), 0);
  EXPECT_EQ(t.Durations().Count(), 1);
}

// A timed call counts as an error exactly when its result is one, and hands the result back.
TEST(Metrics, TimedCallsCountTheirOutcome) {
  Scope s("timed");
  // An empty Error is false and means success, so each name below gets one success and one error.
  EXPECT_FALSE(Timed(s, "err", [] { return Error(); }));
  EXPECT_EQ(Timed(s, "err", [] { return Error::Msg("broke"); }).String(), "broke");
  EXPECT_EQ(Timed(s, "result", [] { return Result<int>(7); }).value(), 7);
  auto failed = Timed(s, "result", []() -> Result<int> { return Fail(Error::Msg("no")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().String(), "no");
  // Tracing covers only the tagged call, so the four calls above leave no spans and exactly one is
  // expected.
  StartTrace();
  Timed(s, "tagged", [](TaskTimer& task) {
    task.Tag("node: 1");
    return Error();
  });
  StopTrace();
  for (const char* name : {"err", "result"}) {
    EXPECT_EQ(s.Func(name).Total(), 2) << name;
    EXPECT_EQ(s.Func(name).Successes(), 1) << name;
    EXPECT_EQ(s.Func(name).Errors(), 1) << name;
    EXPECT_EQ(s.Func(name).Current(), 0) << name;
  }
  auto spans = TraceSpans();
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].tag, "node: 1");
}

TEST(Metrics, StatsFollowCreationOrderWithSources) {
  Registry r;
  r.Scope("b").Counter("second").Inc(2);
  r.Scope("a").Source("build", [](const StatFunc& f) {
    f("release", 1);
    f("major", 0);
  });
  // Scope b was created first, so its late counter still comes before the values of a. A source's
  // values carry the source's name, not the scope's: build.release, not a.build.release.
  r.Scope("b").Counter("first");
  std::vector<std::string> names;
  r.Stats([&](const StatKey& k, double) { names.push_back(k.FullName()); });
  EXPECT_EQ(names, (std::vector<std::string>{"second", "first", "build.release", "build.major"}));
}

TEST(Metrics, SanitizeName) {
  // A leading digit gives two underscores, so "9" becomes "__". Other unfit characters give one
  // each, counted per character and not per UTF-8 byte: the two-byte Ü is a single underscore.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"2xx rate", "__xx_rate"},
      {"kvfile.Put.total", "kvfile_Put_total"},
      {"a\nb", "a_b"},
      {"9", "__"},
      {"Ünï", "_n_"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeName(c.in), c.want) << c.in;
}

TEST(Metrics, ExpositionText) {
  Registry r;
  r.Scope("http").Counter("2xx rate").Inc(3);
  r.Scope("http").Source("odd\nname", [](const StatFunc& f) { f("v", 0.25); });
  r.Scope("http").Func("Serve");
  r.Scope("http").Rising("http_requests").Inc(5);
  r.Scope("http").Int("http_size").Observe(-2);
  const std::string want =
      "# HELP __xx_rate 2xx rate\n# TYPE __xx_rate gauge\n__xx_rate 3\n"
      "# HELP odd_name_v odd name.v\n# TYPE odd_name_v gauge\nodd_name_v 0.25\n"
      "# HELP http_Serve_total http.Serve.total\n# TYPE http_Serve_total counter\n"
      "http_Serve_total 0\n"
      "# HELP http_Serve_current http.Serve.current\n# TYPE http_Serve_current gauge\n"
      "http_Serve_current 0\n"
      "# HELP http_Serve_success http.Serve.success\n# TYPE http_Serve_success counter\n"
      "http_Serve_success 0\n"
      "# HELP http_Serve_errors http.Serve.errors\n# TYPE http_Serve_errors counter\n"
      "http_Serve_errors 0\n";
  EXPECT_EQ(ExpositionText(r).substr(0, want.size()), want);
  // A rising counter and the count of observations are counters; their sum, which may fall, is
  // not.
  for (const char* line : {"# TYPE http_requests counter\nhttp_requests 5\n",
                           "# TYPE http_size_count counter\nhttp_size_count 1\n",
                           "# TYPE http_size_sum gauge\nhttp_size_sum -2\n"}) {
    EXPECT_NE(ExpositionText(r).find(line), std::string::npos) << line;
  }
}

// Each observation counts in the first bucket whose bound it does not exceed, and the counts
// are cumulative, the last one taking everything, NaN included.
TEST(Metrics, HistogramBuckets) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> bounds;
    std::vector<double> observed;
    std::vector<double> want_bounds;
    std::vector<int64_t> want;
  } cases[] = {
      {{0.1, 1}, {0.05, 0.1, 0.2, 1, 5}, {0.1, 1}, {2, 4, 5}},
      {{1, 0.1, 1, nan, inf, -inf}, {nan, -3, 0.5, inf}, {0.1, 1}, {1, 2, 4}},
      {{}, {7, 8}, {}, {2}},
  };
  for (const Case& c : cases) {
    HistogramMetric h(c.bounds);
    for (double v : c.observed) h.Observe(v);
    EXPECT_EQ(h.Bounds(), c.want_bounds);
    EXPECT_EQ(h.Cumulative(), c.want);
  }
  HistogramMetric h({1});
  h.Observe(0.25);
  h.Observe(2);
  EXPECT_EQ(h.Sum(), 2.25);

  // Updates from many threads all count.
  Registry r;
  HistogramMetric& shared = r.Scope("s").Histogram("lat", {0.5});
  EXPECT_EQ(&shared, &r.Scope("s").Histogram("lat", {1, 2}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) shared.Observe(i % 2);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.Cumulative(), (std::vector<int64_t>{20000, 40000}));
  EXPECT_EQ(shared.Sum(), 20000);
}

// A histogram is one family with its buckets, sum and count; its names, the suffixed ones
// included, are kept apart from every other value's.
TEST(Metrics, ExpositionOfAHistogram) {
  Registry r;
  Scope& s = r.Scope("s");
  s.Counter("lat_sum").Inc();
  HistogramMetric& h = s.Histogram("lat", {0.001, 0.5});
  for (double v : {0.0009765625, 0.5, 3.0}) h.Observe(v);
  s.Rising("lat__bucket").Inc(2);
  const std::string want =
      "# HELP lat_sum lat_sum\n# TYPE lat_sum gauge\nlat_sum 1\n"
      "# HELP lat_ lat\n# TYPE lat_ histogram\n"
      "lat__bucket{le=\"0.001\"} 1\n"
      "lat__bucket{le=\"0.5\"} 2\n"
      "lat__bucket{le=\"+Inf\"} 3\n"
      "lat__sum 3.5009765625\n"
      "lat__count 3\n"
      "# HELP lat__bucket_ lat__bucket\n# TYPE lat__bucket_ counter\nlat__bucket_ 2\n";
  EXPECT_EQ(ExpositionText(r), want);
  // The /mon/ pages name each bucket by its bound.
  auto m = Collect(r);
  EXPECT_EQ(m["lat.le=0.001"], 1);
  EXPECT_EQ(m["lat.le=+Inf"], 3);
  EXPECT_EQ(m["lat.count"], 3);
}

// Prometheus' own parser reads a page with every kind of value, names alike across kinds and
// scopes included, as families of the types the registry knows, with no line left over.
TEST(Metrics, ExpositionReadsWithThePrometheusParser) {
  Registry r;
  Scope& a = r.Scope("a");
  a.Counter("queue").Inc(2);
  a.Rising("calls").Inc(3);
  a.Int("size").Observe(4);
  a.Histogram("size", {1, 10}).Observe(4);
  a.Task("Op").Done();
  r.Scope("b").Histogram("size", {1}).Observe(0.5);
  r.Scope("b").Source("src", [](const StatFunc& f) { f("v", 1); });

  moxel::testing::TempDir tmp{"metrics-parse"};
  moxel::testing::WriteFile(tmp / "page.txt", ExpositionText(r));
  moxel::testing::WriteFile(tmp / "read.py", R"py(
import sys
from prometheus_client.parser import text_string_to_metric_families
page = open(sys.argv[1]).read()
lines = [l for l in page.splitlines() if l and not l.startswith('#')]
read = 0
out = []
for f in text_string_to_metric_families(page):
    assert f.documentation, f.name
    samples = ' '.join('%s%s=%g' % (s.name, s.labels.get('le', ''), s.value) for s in f.samples)
    out.append(f.name + ' ' + f.type + ('' if '_duration_' in f.name else ' ' + samples))
    read += len(f.samples)
assert read == len(lines), (read, len(lines))
print('\n'.join(sorted(out)))
)py");
  std::string out;
  ASSERT_EQ(moxel::testing::RunShell("/usr/bin/python3 " + (tmp / "read.py").string() + " " +
                                         (tmp / "page.txt").string(),
                                     &out),
            0)
      << out;
  EXPECT_EQ(out,
            "a_Op counter a_Op_total=1\n"
            "a_Op_current gauge a_Op_current=0\n"
            "a_Op_duration_avg gauge\n"
            "a_Op_duration_max gauge\n"
            "a_Op_duration_min gauge\n"
            "a_Op_duration_recent gauge\n"
            "a_Op_errors counter a_Op_errors_total=0\n"
            "a_Op_success counter a_Op_success_total=1\n"
            "calls counter calls_total=3\n"
            "queue gauge queue=2\n"
            "size_ histogram size__bucket1=0 size__bucket10=1 size__bucket+Inf=1 "
            "size__sum=4 size__count=1\n"
            "size__ histogram size___bucket1=1 size___bucket+Inf=1 size___sum=0.5 "
            "size___count=1\n"
            "size_count counter size_count_total=1\n"
            "size_max gauge size_max=4\n"
            "size_min gauge size_min=4\n"
            "size_recent gauge size_recent=4\n"
            "size_sum gauge size_sum=4\n"
            "src_v gauge src_v=1\n");
}

// Names that sanitize alike still name one metric each, backslashes in help are escaped, and
// the special values are spelled as a scraper reads them.
TEST(Metrics, ExpositionNamesAreUniqueAndValuesReadable) {
  Registry r;
  r.Scope("s").Source("src", [](const StatFunc& f) {
    f("p50", 1);
    f("p90", 2);
    f("inf", std::numeric_limits<double>::infinity());
    f("ninf", -std::numeric_limits<double>::infinity());
    f("nan", std::numeric_limits<double>::quiet_NaN());
    f("back\\slash", 0);
  });
  const std::string want =
      "# HELP src_p__ src.p50\n# TYPE src_p__ gauge\nsrc_p__ 1\n"
      "# HELP src_p___ src.p90\n# TYPE src_p___ gauge\nsrc_p___ 2\n"
      "# HELP src_inf src.inf\n# TYPE src_inf gauge\nsrc_inf +Inf\n"
      "# HELP src_ninf src.ninf\n# TYPE src_ninf gauge\nsrc_ninf -Inf\n"
      "# HELP src_nan src.nan\n# TYPE src_nan gauge\nsrc_nan NaN\n"
      "# HELP src_back_slash src.back\\\\slash\n# TYPE src_back_slash gauge\nsrc_back_slash 0\n";
  EXPECT_EQ(ExpositionText(r), want);
}

TEST(Trace, SpansNestPerThreadAndRenderAsSvg) {
  Registry r;
  Scope& s = r.Scope("process");
  auto before = s.Task("untraced");
  before.Done();
  StartTrace();
  {
    auto root = s.Task("root");
    {
      auto inner = s.Task("child");
      inner.Tag("node: 1abc<>");
      // Depth counts open tasks of the same thread. The worker starts while root and child are
      // open elsewhere, yet its depth is 0.
      std::thread([&] {
        auto w = s.Task("worker <&>");
        w.Done(Error::Msg("failed"));
      }).join();
    }
    // The child has ended but root is still open, so this span has depth 1. Both open tasks must
    // appear in the snapshot with an end time no earlier than their start.
    auto open = s.Task("still running");
    std::vector<Span> spans = TraceSpans();
    ASSERT_EQ(spans.size(), 4u);
    EXPECT_EQ(spans[0].name, "root");
    EXPECT_EQ(spans[0].depth, 0);
    EXPECT_TRUE(spans[0].running);
    EXPECT_EQ(spans[1].name, "child");
    EXPECT_EQ(spans[1].depth, 1);
    EXPECT_EQ(spans[1].tag, "node: 1abc<>");
    EXPECT_EQ(spans[0].tag, "");
    EXPECT_FALSE(spans[1].running);
    EXPECT_EQ(spans[2].name, "worker <&>");
    EXPECT_NE(spans[2].thread, spans[0].thread);
    EXPECT_EQ(spans[2].depth, 0);
    EXPECT_TRUE(spans[2].failed);
    EXPECT_EQ(spans[3].depth, 1);
    for (const Span& sp : spans) EXPECT_LE(sp.start_ns, sp.end_ns);
  }
  StopTrace();
  auto after = s.Task("after stop");
  after.Done();
  // The two tasks still open at the snapshot ended before StopTrace and added no spans, nor did
  // the task started after it.
  EXPECT_EQ(TraceSpans().size(), 4u);

  moxel::testing::TempDir dir("metrics-trace");
  std::string path = dir.File("trace.svg");
  moxel::testing::WriteFile(path, TraceSVG());
  std::string svg = moxel::testing::ReadFile(path);
  EXPECT_NE(svg.find("process.root"), std::string::npos);
  EXPECT_NE(svg.find("worker &lt;&amp;&gt;"), std::string::npos);
  // The tag follows the name in parentheses, and both are escaped; a raw < would make the XML
  // parser below reject the file.
  EXPECT_NE(svg.find("process.child(node: 1abc&lt;&gt;)"), std::string::npos);
  EXPECT_EQ(svg.find("untraced"), std::string::npos);
  // An independent XML parser accepts the document.
  std::string cmd =
      "python3 -c 'import sys, xml.etree.ElementTree as E; "
      "r = E.parse(sys.argv[1]).getroot(); "
      "sys.exit(0 if r.tag.endswith(\"svg\") else 1)' " +
      path;
  EXPECT_EQ(moxel::testing::RunShell(cmd), 0);
}

}  // namespace
}  // namespace moxel::metrics
