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
        s.Int("kvfile_batch_time_elapsed").Observe(t * kPerThread + i);
        auto task = s.Task("Put");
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
    TaskTimer b = std::move(a);
    a.Done(Error::Msg("ignored: moved from"));
    EXPECT_EQ(t.Current(), 1);
    Error e = Error::Msg("x");
    EXPECT_EQ(b.Done(e).String(), "x");
    b.Done();  // a second Done changes nothing
  }
  EXPECT_EQ(t.Total(), 1);
  EXPECT_EQ(t.Current(), 0);
  EXPECT_EQ(t.Errors(), 1);
  EXPECT_EQ(t.Successes(), 0);
  EXPECT_EQ(t.Durations().Count(), 1);
}

// A timed call counts as an error exactly when its result is one, and hands the result back.
TEST(Metrics, TimedCallsCountTheirOutcome) {
  Scope s("timed");
  EXPECT_FALSE(Timed(s, "err", [] { return Error(); }));
  EXPECT_EQ(Timed(s, "err", [] { return Error::Msg("broke"); }).String(), "broke");
  EXPECT_EQ(Timed(s, "result", [] { return Result<int>(7); }).value(), 7);
  auto failed = Timed(s, "result", []() -> Result<int> { return Fail(Error::Msg("no")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().String(), "no");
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
  r.Scope("b").Counter("first");
  std::vector<std::string> names;
  r.Stats([&](const StatKey& k, double) { names.push_back(k.FullName()); });
  EXPECT_EQ(names, (std::vector<std::string>{"second", "first", "build.release", "build.major"}));
}

TEST(Metrics, SanitizeName) {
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
  const std::string want =
      "# HELP __xx_rate 2xx rate\n# TYPE __xx_rate gauge\n__xx_rate 3\n"
      "# HELP odd_name_v odd name.v\n# TYPE odd_name_v gauge\nodd_name_v 0.25\n"
      "# HELP http_Serve_total http.Serve.total\n# TYPE http_Serve_total gauge\n"
      "http_Serve_total 0\n"
      "# HELP http_Serve_current http.Serve.current\n# TYPE http_Serve_current gauge\n"
      "http_Serve_current 0\n";
  EXPECT_EQ(ExpositionText(r).substr(0, want.size()), want);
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
      std::thread([&] {
        auto w = s.Task("worker <&>");
        w.Done(Error::Msg("failed"));
      }).join();
    }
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
  EXPECT_EQ(TraceSpans().size(), 4u);

  moxel::testing::TempDir dir("metrics-trace");
  std::string path = dir.File("trace.svg");
  moxel::testing::WriteFile(path, TraceSVG());
  std::string svg = moxel::testing::ReadFile(path);
  EXPECT_NE(svg.find("process.root"), std::string::npos);
  EXPECT_NE(svg.find("worker &lt;&amp;&gt;"), std::string::npos);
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
