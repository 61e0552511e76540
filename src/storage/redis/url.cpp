/*
 * Cuts a connection URL into scheme, host and raw query, and looks up single parameters in that
 * query. ParseUrl decodes the query once only to reject bad escapes, then keeps the raw text,
 * since decoding it first would turn an escaped & or = into a separator. QueryValue splits that
 * raw text first and decodes the pieces it needs afterwards, through the same Unescape.
 */
#include "storage/redis/url.h"

#include <cctype>

#include "base/redact.h"

namespace moxel::storage::redis {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both bounds checks yield -1 at the end of the text, so a cut-off escape such as %4 fails
      // like a non-hex one. For %2F, hi is 2 and lo is 15, giving 2 * 16 + 15 = 47, the slash.
      int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(
            Error::New("invalid URL escape %q", s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<ParsedUrl> ParseUrl(std::string_view url) {
  auto fail = [&](std::string_view reason) {
    return Fail(Error::New("parse %q: %s", RedactUrl(url), reason));
  };
  for (char c : url) {
    // The cast keeps bytes from 0x80 up out of this test; as signed chars they would be negative
    // and count as below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("invalid control character in URL");
    }
  }
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail("missing protocol scheme");
  if (!ValidScheme(url.substr(0, colon)))
    return fail("first path segment in URL cannot contain colon");
  ParsedUrl out;
  out.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  // The fragment is cut first, so a ? after the # does not start a query.
  if (size_t frag = rest.find('#'); frag != std::string_view::npos) rest = rest.substr(0, frag);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view auth = rest.substr(0, rest.find('/'));
    // The last @ ends the userinfo, so in u:p@q@h:1 the host is h:1.
    size_t at = auth.rfind('@');
    std::string_view host = at == std::string_view::npos ? auth : auth.substr(at + 1);
    for (char c : host) {
      bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
                std::string_view("-._~:[]%!$&'()*+,;=").find(c) != std::string_view::npos;
      if (!ok) return fail(Format("invalid character %q in host name", std::string(1, c)));
    }
    out.host = std::string(host);
  }
  if (auto checked = Unescape(out.query); !checked.has_value()) {
    return fail(checked.error().String());
  }
  return out;
}

Result<std::optional<std::string>> QueryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    // Names before the match are decoded too, so a bad escape in one fails the lookup; values of
    // other keys are skipped undecoded.
    auto k = Unescape(part.substr(0, eq));
    if (!k.has_value()) return Fail(k.error());
    if (*k != key) continue;
    if (eq == std::string_view::npos) return std::optional<std::string>(std::string());
    auto v = Unescape(part.substr(eq + 1));
    if (!v.has_value()) return Fail(v.error());
    return std::optional<std::string>(std::move(*v));
  }
  return std::optional<std::string>();
}

}  // namespace moxel::storage::redis
