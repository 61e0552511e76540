#include "base/redact.h"

#include <cctype>
#include <vector>

namespace moxel {
namespace {

constexpr std::string_view kMask = "xxxxx";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query key as a parser would read it: "+" as blank, %XX decoded, compared without case.
// A bad escape is kept as written.
bool IsPasswordKey(std::string_view raw) {
  std::string key;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 &&
               HexDigit(raw[i + 2]) >= 0) {
      c = static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]));
      i += 2;
    }
    key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return key == "password";
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  std::vector<bool> mask(url.size(), false);
  auto hide = [&](size_t from, size_t to) {
    for (size_t i = from; i < to && i < url.size(); ++i) mask[i] = true;
  };

  // User information. Where the authority starts: after "://", else after the scheme's ":" and
  // any slashes. Every "@" after that may end it (a password may itself hold "@", "/" or "?"), so
  // from the first ":" of the user information to each "@" is hidden.
  size_t start = 0;
  if (size_t sep = url.find("://"); sep != std::string_view::npos) {
    start = sep + 3;
  } else if (size_t colon = url.find(':'); colon != std::string_view::npos) {
    start = colon + 1;
    while (start < url.size() && url[start] == '/') start++;
  }
  size_t last_at = url.rfind('@');
  if (last_at != std::string_view::npos && last_at >= start) {
    size_t colon = url.find(':', start);
    if (colon != std::string_view::npos && colon < last_at) hide(colon + 1, last_at);
  }

  // "password" keys, wherever a key may begin: a value runs to the next "&" (a "#" inside it
  // is more likely part of an unescaped password than a fragment).
  for (size_t i = 0; i < url.size(); ++i) {
    if (i != 0 && url[i - 1] != '?' && url[i - 1] != '&' && url[i - 1] != ';' &&
        url[i - 1] != '#') {
      continue;
    }
    size_t end = url.find_first_of("=&?#;", i);
    if (end == std::string_view::npos || url[end] != '=') continue;
    if (!IsPasswordKey(url.substr(i, end - i))) continue;
    size_t value_end = url.find('&', end + 1);
    if (value_end == std::string_view::npos) value_end = url.size();
    hide(end + 1, value_end);
  }

  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size();) {
    if (!mask[i]) {
      out.push_back(url[i++]);
      continue;
    }
    while (i < url.size() && mask[i]) i++;
    out.append(kMask);
  }
  return out;
}

}  // namespace moxel
