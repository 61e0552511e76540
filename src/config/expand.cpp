/*
 * Copies text in one left-to-right pass while replacing variable references through a callback,
 * whose results are appended without being scanned again, so a value containing "$" is not
 * expanded further.
 */
#include "config/expand.h"

#include <cstdlib>

namespace moxel::config {
namespace {

bool IsNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string Expand(std::string_view s, const std::function<std::string(std::string_view)>& lookup) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '$' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) {
        i = s.size();  // Bad syntax: the rest is dropped.
        break;
      }
      std::string_view name = s.substr(i + 2, close - i - 2);
      if (!name.empty()) out += lookup(name);
      i = close;
      continue;
    }
    size_t end = i + 1;
    while (end < s.size() && IsNameChar(s[end])) end++;
    // No name follows, so only the "$" is written and the next character gets its own round: "$$A"
    // gives "$" and then the value of A.
    if (end == i + 1) {
      out.push_back('$');
      continue;
    }
    out += lookup(s.substr(i + 1, end - i - 1));
    // The loop's increment resumes at end: in "$AB/x", end is 3, i becomes 2 and the next round
    // reads "/".
    i = end - 1;
  }
  return out;
}

std::string ExpandEnv(std::string_view text) {
  return Expand(text, [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v != nullptr ? std::string(v) : std::string();
  });
}

}  // namespace moxel::config
