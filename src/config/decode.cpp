#include "config/decode.h"

#include <cctype>

namespace moxel::config {
namespace {

std::string Normal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Only hyphens are dropped, so "cert-path" equals "CertPath" but "cert_path" does not.
    if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

std::string LimitsText(std::string_view tag_text) {
  Tags tags(tag_text);
  auto lo = tags.Get("min"), hi = tags.Get("max");
  if (lo && hi) return "must be between " + *lo + " and " + *hi;
  if (lo) return "must be at least " + *lo;
  if (hi) return "must be at most " + *hi;
  if (tags.Switch("duration")) return "must be a duration that is not negative, such as 5m";
  return "";
}

bool NameMatches(std::string_view field, std::string_view segment) {
  return Normal(field) == Normal(segment);
}

namespace decode_detail {

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    // For the last segment dot is npos; the length is then past the end and substr clamps it. An
    // empty key yields one empty segment.
    out.emplace_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace decode_detail
}  // namespace moxel::config
