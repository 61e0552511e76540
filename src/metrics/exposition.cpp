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
  registry.Stats([&](const StatKey& key, double value) {
    std::string name = key.FullName();
    std::string sanitized = SanitizeName(name);
    while (!seen.insert(sanitized).second) sanitized += '_';
    out += Format("# HELP %s %s\n# TYPE %s gauge\n%s %s\n", sanitized, HelpText(name), sanitized,
                  sanitized, Value(value));
  });
  return out;
}

}  // namespace moxel::metrics
