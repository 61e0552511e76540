#include "metrics/registry.h"

#include <cmath>
#include <utility>

#include "base/format.h"

namespace moxel::metrics {

std::string StatKey::FullName() const {
  std::string out;
  out.reserve(scope.size() + metric.size() + field.size() + 2);
  if (!scope.empty()) out.append(scope).append(".");
  out.append(metric);
  if (!field.empty()) out.append(".").append(field);
  return out;
}

Scope::Entry& Scope::Find(Kind kind, std::string_view name, const std::vector<double>* bounds) {
  std::lock_guard lock(mu_);
  auto& index = index_[static_cast<int>(kind)];
  if (auto it = index.find(name); it != index.end()) return *it->second;
  auto entry = std::make_unique<Entry>();
  entry->kind = kind;
  entry->name = std::string(name);
  switch (kind) {
    case Kind::kCounter:
      entry->counter = std::make_unique<CounterMetric>();
      break;
    case Kind::kRising:
      entry->rising = std::make_unique<RisingMetric>();
      break;
    case Kind::kInt:
      entry->value = std::make_unique<IntMetric>();
      break;
    case Kind::kHistogram:
      entry->histogram =
          std::make_unique<HistogramMetric>(bounds ? *bounds : std::vector<double>{});
      for (double b : entry->histogram->Bounds())
        entry->bucket_fields.push_back(Format("le=%g", b));
      entry->bucket_fields.push_back("le=+Inf");
      break;
    case Kind::kTask:
      entry->task = std::make_unique<TaskMetric>(name_, name);
      break;
    case Kind::kSource:
      break;
  }
  Entry* raw = entry.get();
  entries_.push_back(std::move(entry));
  index.emplace(raw->name, raw);
  return *raw;
}

CounterMetric& Scope::Counter(std::string_view name) { return *Find(Kind::kCounter, name).counter; }
RisingMetric& Scope::Rising(std::string_view name) { return *Find(Kind::kRising, name).rising; }
IntMetric& Scope::Int(std::string_view name) { return *Find(Kind::kInt, name).value; }
HistogramMetric& Scope::Histogram(std::string_view name, const std::vector<double>& bounds) {
  return *Find(Kind::kHistogram, name, &bounds).histogram;
}
TaskMetric& Scope::Func(std::string_view name) { return *Find(Kind::kTask, name).task; }

void Scope::Source(std::string_view name, StatSource source) {
  Entry& e = Find(Kind::kSource, name);
  std::lock_guard lock(mu_);
  e.source = std::move(source);
}

namespace {

constexpr double kNanosPerSecond = 1e9;

void ReportTask(const TaskMetric& t, const StatKey& base,
                const std::function<void(const StatKey&, double)>& f) {
  StatKey k = base;
  auto put = [&](std::string_view field, double v, StatType type = StatType::kGauge) {
    k.field = field;
    k.type = type;
    f(k, v);
  };
  const IntMetric& d = t.Durations();
  int64_t n = d.Count();
  put("total", static_cast<double>(t.Total()), StatType::kCounter);
  put("current", static_cast<double>(t.Current()));
  put("success", static_cast<double>(t.Successes()), StatType::kCounter);
  put("errors", static_cast<double>(t.Errors()), StatType::kCounter);
  put("duration_min", static_cast<double>(d.Min()) / kNanosPerSecond);
  put("duration_max", static_cast<double>(d.Max()) / kNanosPerSecond);
  put("duration_avg",
      n == 0 ? 0.0 : static_cast<double>(d.Sum()) / static_cast<double>(n) / kNanosPerSecond);
  put("duration_recent", static_cast<double>(d.Recent()) / kNanosPerSecond);
}

void ReportInt(const IntMetric& v, const StatKey& base,
               const std::function<void(const StatKey&, double)>& f) {
  StatKey k = base;
  auto put = [&](std::string_view field, double x, StatType type = StatType::kGauge) {
    k.field = field;
    k.type = type;
    f(k, x);
  };
  // The sum may fall, as observations may be negative; the count cannot.
  put("count", static_cast<double>(v.Count()), StatType::kCounter);
  put("sum", static_cast<double>(v.Sum()));
  put("min", static_cast<double>(v.Min()));
  put("max", static_cast<double>(v.Max()));
  put("recent", static_cast<double>(v.Recent()));
}

void ReportHistogram(const HistogramMetric& h, const std::vector<std::string>& bucket_fields,
                     const StatKey& base, const std::function<void(const StatKey&, double)>& f) {
  StatKey k = base;
  k.type = StatType::kHistogram;
  std::vector<int64_t> counts = h.Cumulative();
  const std::vector<double>& bounds = h.Bounds();
  for (size_t i = 0; i < counts.size(); ++i) {
    k.field = bucket_fields[i];
    k.bound = i < bounds.size() ? bounds[i] : HUGE_VAL;
    f(k, static_cast<double>(counts[i]));
  }
  k.bound = 0;
  k.field = "sum";
  f(k, h.Sum());
  // The count is the last bucket's, so that the two never disagree.
  k.field = "count";
  f(k, static_cast<double>(counts.back()));
}

}  // namespace

void Scope::Stats(const std::function<void(const StatKey&, double)>& f) const {
  // Entries are never removed, so a snapshot of the pointers stays valid after the lock.
  std::vector<const Entry*> entries;
  std::vector<StatSource> sources;
  {
    std::lock_guard lock(mu_);
    entries.reserve(entries_.size());
    for (const auto& e : entries_) {
      entries.push_back(e.get());
      sources.push_back(e->kind == Kind::kSource ? e->source : StatSource{});
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = *entries[i];
    StatKey key{e.kind == Kind::kTask ? std::string_view(name_) : std::string_view(), e.name, {}};
    switch (e.kind) {
      case Kind::kCounter:
        f(key, static_cast<double>(e.counter->Value()));
        break;
      case Kind::kRising:
        key.type = StatType::kCounter;
        f(key, static_cast<double>(e.rising->Value()));
        break;
      case Kind::kInt:
        ReportInt(*e.value, key, f);
        break;
      case Kind::kHistogram:
        ReportHistogram(*e.histogram, e.bucket_fields, key, f);
        break;
      case Kind::kTask:
        ReportTask(*e.task, key, f);
        break;
      case Kind::kSource:
        if (sources[i]) {
          sources[i]([&](std::string_view field, double v) {
            StatKey k = key;
            k.field = field;
            f(k, v);
          });
        }
        break;
    }
  }
}

metrics::Scope& Registry::Scope(std::string_view name) {
  std::lock_guard lock(mu_);
  for (const auto& s : scopes_) {
    if (s->name() == name) return *s;
  }
  scopes_.push_back(std::make_unique<metrics::Scope>(name));
  return *scopes_.back();
}

std::vector<const metrics::Scope*> Registry::Scopes() const {
  std::lock_guard lock(mu_);
  std::vector<const metrics::Scope*> out;
  out.reserve(scopes_.size());
  for (const auto& s : scopes_) out.push_back(s.get());
  return out;
}

void Registry::Stats(const std::function<void(const StatKey&, double)>& f) const {
  for (const metrics::Scope* s : Scopes()) s->Stats(f);
}

Registry& Default() {
  // Never destroyed: timers in static destructors or detached threads may still use it.
  static Registry* registry = new Registry();
  return *registry;
}

}  // namespace moxel::metrics
