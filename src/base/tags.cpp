/*
 * Parses a field's tag text once, in the constructor, into an ordered list of key and value pairs;
 * lookups then scan that list, and Switch builds on Get.
 */
#include "base/tags.h"

namespace moxel {

Tags::Tags(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') i++;
    size_t start = i;
    while (i < text.size() && text[i] > ' ' && text[i] != ':' && text[i] != '"') i++;
    // Trailing blanks end here too: i equals start at the end of the text, so parsing stops with
    // the pairs found so far.
    if (i == start || i + 1 >= text.size() || text[i] != ':' || text[i + 1] != '"') return;
    std::string key(text.substr(start, i - start));
    i += 2;
    std::string value;
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\' && i + 1 < text.size()) {
        i++;
        switch (text[i]) {
          case 'n': value.push_back('\n'); break;
          case 't': value.push_back('\t'); break;
          default: value.push_back(text[i]);
        }
      } else {
        value.push_back(text[i]);
      }
      i++;
    }
    if (i >= text.size()) return;
    i++;
    pairs_.emplace_back(std::move(key), std::move(value));
  }
}

std::optional<std::string> Tags::Get(std::string_view key) const {
  // The first of duplicate keys wins.
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return std::nullopt;
}

bool Tags::Switch(std::string_view key) const {
  auto v = Get(key);
  return v && *v == "true";
}

}  // namespace moxel
