/*
 * Treats paths as plain text: CleanPath splits at slashes and keeps the surviving components on a
 * stack, JoinPath passes its joined text through it, and ApplicationDir joins without cleaning.
 */
#include "fpath/path.h"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace moxel::fpath {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the component before it unless that is a kept "..": "a/../../b" becomes
      // "../b", while "/../b" becomes "/b" because nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // CleanPath would turn the empty string into ".", so it is returned untouched.
  return joined.empty() ? joined : CleanPath(joined);
}

std::string ApplicationDir(std::initializer_list<std::string_view> words) {
  std::string out;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  if (xdg != nullptr && *xdg != '\0') {
    out = xdg;
  } else if (home != nullptr && *home != '\0') {
    out = std::string(home) + "/.local/share";
  }
  for (std::string_view w : words) {
    // With no base directory the first word gets no slash, which keeps the result relative.
    if (!out.empty() && out.back() != '/') out += '/';
    // The cast matters because tolower is undefined for negative char values.
    for (char c : w) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace moxel::fpath
