#include "metrics/exposition.h"

#include <cmath>
#include <set>

#include "base/format.h"

namespace moxel::metrics {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// HELP text may hold any character but a line break; a backslash starts an escape.
std::string HelpText(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\n') {
      out += ' ';
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

// The exposition spells the special values its own way; %g would write "inf" and "nan".
std::string Value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return Format("%g", v);
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 1);
  if (!name.empty() && name[0] >= '0' && name[0] <= '9') out += '_';
  for (char c : name) {
    // One "_" per UTF-8 character: continuation bytes add nothing.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    out += IsAsciiLetter(c) ? c : '_';
  }
  return out;
}

std::string ExpositionText(const Registry& registry) {
  std::string out;
  std::set<std::string, std::less<>> seen;
  // The histogram being written: its lines come one after another, from its first bucket to
  // its count.
  std::string hist_name;
  bool in_hist = false;
  registry.Stats([&](const StatKey& key, double value) {
    if (key.type == StatType::kHistogram) {
      if (!in_hist) {
        in_hist = true;
        StatKey whole = key;
        whole.field = {};
        std::string name = whole.FullName();
        hist_name = SanitizeName(name);
        // The histogram's lines take three names more, which no other value may take.
        auto taken = [&](const std::string& n) {
          return seen.contains(n) || seen.contains(n + "_bucket") || seen.contains(n + "_sum") ||
                 seen.contains(n + "_count");
        };
        while (taken(hist_name)) hist_name += '_';
        for (const char* suffix : {"", "_bucket", "_sum", "_count"})
          seen.insert(hist_name + suffix);
        out += Format("# HELP %s %s\n# TYPE %s histogram\n", hist_name, HelpText(name), hist_name);
      }
      if (key.field == "sum" || key.field == "count") {
        out += Format("%s_%s %s\n", hist_name, key.field, Value(value));
        in_hist = key.field != "count";
      } else {
        out += Format("%s_bucket{le=\"%s\"} %s\n", hist_name, Value(key.bound), Value(value));
      }
      return;
    }
    std::string name = key.FullName();
    std::string sanitized = SanitizeName(name);
    while (!seen.insert(sanitized).second) sanitized += '_';
    out += Format("# HELP %s %s\n# TYPE %s %s\n%s %s\n", sanitized, HelpText(name), sanitized,
                  key.type == StatType::kCounter ? "counter" : "gauge", sanitized, Value(value));
  });
  return out;
}

}  // namespace moxel::metrics
