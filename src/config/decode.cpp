#include "config/decode.h"

#include <cctype>

#include "flags/value.h"

namespace moxel::config {
namespace {

std::string Normal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '-') out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

template <typename T, typename R>
bool Take(T& out, const R& r) {
  if (!r) return false;
  out = static_cast<T>(*r);
  return true;
}

}  // namespace

bool NameMatches(std::string_view field, std::string_view segment) {
  return Normal(field) == Normal(segment);
}

bool Convert(bool& out, const Setting& s) {
  if (s.list) return false;
  if (s.text.empty()) return out = false, true;
  return Take(out, flags::ParseBool(s.text));
}
bool Convert(int& out, const Setting& s) {
  if (s.list) return false;
  if (s.text.empty()) return out = 0, true;
  return Take(out, flags::ParseInt(s.text, 32));
}
bool Convert(int64_t& out, const Setting& s) {
  if (s.list) return false;
  if (s.text.empty()) return out = 0, true;
  return Take(out, flags::ParseInt(s.text));
}
bool Convert(unsigned& out, const Setting& s) {
  if (s.list) return false;
  if (s.text.empty()) return out = 0, true;
  return Take(out, flags::ParseUint(s.text, 32));
}
bool Convert(uint64_t& out, const Setting& s) {
  if (s.list) return false;
  if (s.text.empty()) return out = 0, true;
  return Take(out, flags::ParseUint(s.text));
}
bool Convert(double& out, const Setting& s) {
  if (s.list) return false;
  if (s.text.empty()) return out = 0, true;
  return Take(out, flags::ParseFloat(s.text));
}
bool Convert(Duration& out, const Setting& s) {
  if (s.list) return false;
  if (s.text.empty()) return out = Duration(0), true;
  if (auto d = ParseDuration(s.text)) return out = *d, true;
  auto n = flags::ParseInt(s.text);
  if (!n) return false;
  out = Duration(*n);
  return true;
}
bool Convert(std::string& out, const Setting& s) {
  if (s.list) return false;
  out = s.text;
  return true;
}
bool Convert(std::vector<std::string>& out, const Setting& s) {
  if (s.list) {
    out = *s.list;
  } else {
    out = {s.text};
  }
  return true;
}

namespace decode_detail {

std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    out.emplace_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace decode_detail
}  // namespace moxel::config
