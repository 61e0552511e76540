#include "metrics/exposition.h"

#include <algorithm>

#include "base/format.h"

namespace moxel::metrics {

namespace {
bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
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
  registry.Stats([&](const StatKey& key, double value) {
    std::string name = key.FullName();
    std::string sanitized = SanitizeName(name);
    std::replace(name.begin(), name.end(), '\n', ' ');
    out += Format("# HELP %s %s\n%s %g\n", sanitized, name, sanitized, value);
  });
  return out;
}

}  // namespace moxel::metrics
