/*
 * Turns setting texts into booleans, integers, floats and string lists, and floats and lists back
 * into text. ParseInt and ParseUint handle the sign and the range of their width, and leave prefix
 * and digits to ParseMagnitude, which works in 64 bits. Malformed digits count as a syntax error
 * even when the number also overflows.
 */
#include "flags/leaf.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/format.h"

namespace moxel::flags {
namespace {

Error Syntax() { return Error::Msg("invalid syntax"); }
Error Range() { return Error::Msg("value out of range"); }

// Magnitude of an unsigned number with a base prefix; no sign.
Result<uint64_t> ParseMagnitude(std::string_view s) {
  if (s.empty()) return Fail(Syntax());
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "010" is 8, and "08" fails the digit check. A lone "0"
      // stays decimal.
      base = 8;
      s.remove_prefix(1);
    }
    if (s.empty()) return Fail(Syntax());
  }
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return Fail(Syntax());
    }
    if (d >= base) return Fail(Syntax());
    // Tests before multiplying whether v * base + d still fits: in decimal, 1844674407370955161
    // can take a final 5 but not a 6. The loop runs on after an overflow so that a later bad
    // character is still reported as syntax.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
  }
  if (overflow) return Fail(Range());
  return v;
}

}  // namespace

Result<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return Fail(Syntax());
}

Result<int64_t> ParseInt(std::string_view text, int bits) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  auto mag = ParseMagnitude(text);
  if (!mag) return Fail(mag.error());
  uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  // With 32 bits the limit is 2147483648, allowed after a minus and refused without one.
  if (neg ? *mag > limit : *mag >= limit) return Fail(Range());
  // Negating as unsigned also works for the 64-bit minimum, whose magnitude does not fit in
  // int64_t.
  if (neg) return static_cast<int64_t>(0 - *mag);
  return static_cast<int64_t>(*mag);
}

Result<uint64_t> ParseUint(std::string_view text, int bits) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) return Fail(Syntax());
  auto mag = ParseMagnitude(text);
  if (!mag) return Fail(mag.error());
  // A shift by 64 would be undefined; at that width ParseMagnitude's overflow check is enough.
  if (bits < 64 && *mag >= (uint64_t{1} << bits)) return Fail(Range());
  return *mag;
}

Result<double> ParseFloat(std::string_view text) {
  std::string s(text);
  // strtod would skip leading white space, so it is refused first.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return Fail(Syntax());
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return Fail(Syntax());
  // Only overflow is an error: "1e999" is refused, while an underflow such as "1e-999" keeps
  // strtod's result.
  if (errno == ERANGE && std::isinf(v)) return Fail(Range());
  return v;
}

std::string Leaf<double>::Text(double v) { return Format("%g", v); }

Result<std::vector<std::string>> Leaf<std::vector<std::string>>::Parse(std::string_view t) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = t.find(',');
    // Empty pieces count as items: "a,,b" gives three, and an empty text gives one.
    out.emplace_back(t.substr(0, comma));
    if (comma == std::string_view::npos) break;
    t.remove_prefix(comma + 1);
  }
  return out;
}

std::string Leaf<std::vector<std::string>>::Text(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += ",";
    out += v[i];
  }
  return out + "]";
}

}  // namespace moxel::flags
