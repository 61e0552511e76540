/*
 * Converts between duration text and signed 64-bit nanoseconds. Parsing strips the sign, then
 * consumes number and unit pairs from the front of the view, adding each to an unsigned total that
 * gets its sign at the end. Formatting takes the unsigned magnitude and picks a single small unit
 * below one second, or hours, minutes and seconds from there on. Both directions work in unsigned
 * integers, so the most negative value has a magnitude that fits.
 */
#include "base/duration.h"

#include <cstdint>
#include <limits>

namespace moxel {

__extension__ typedef unsigned __int128 Uint128;

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail(Error::New("time: invalid duration %q", orig)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return Duration(0);
  if (text.empty()) return invalid();
  // Accumulated in nanoseconds as an unsigned value, checked for overflow.
  unsigned long long total = 0;
  // The negative range reaches one nanosecond further than the positive one.
  const unsigned long long limit = static_cast<unsigned long long>(INT64_MAX) + (neg ? 1 : 0);
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    unsigned long long whole = 0;
    bool digits = false;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
      // Checked before multiplying, so that whole * 10 plus a digit up to 9 cannot wrap.
      if (whole > (UINT64_MAX - 9) / 10) return invalid();
      whole = whole * 10 + (text[i] - '0');
      digits = true;
    }
    // The fraction as an exact ratio frac / scale; digits past the 18th cannot matter.
    unsigned long long frac = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      i++;
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + (text[i] - '0');
          scale *= 10;
        }
        digits = true;
      }
    }
    if (!digits) return invalid();
    text.remove_prefix(i);
    // The unit runs up to the next digit or point, so "1h30m" yields "h" and then "m", and a sign
    // inside the text becomes part of an unknown unit.
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !(text[u] >= '0' && text[u] <= '9')) u++;
    std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    unsigned long long mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else if (unit.empty()) return Fail(Error::New("time: missing unit in duration %q", orig));
    else return Fail(Error::New("time: unknown unit %q in duration %q", unit, orig));
    if (whole > limit / mult) return invalid();
    // For "1.5h", whole gives 3600 s and 5/10 of an hour adds 1800 s. The product needs 128 bits,
    // as frac can have 18 digits; parts below a nanosecond are cut off.
    unsigned long long v = whole * mult + static_cast<unsigned long long>(
                                              static_cast<Uint128>(frac) * mult / scale);
    if (v > limit || total > limit - v) return invalid();
    total += v;
  }
  long long r = neg ? static_cast<long long>(0ULL - total) : static_cast<long long>(total);
  return Duration(r);
}

namespace {

// Appends v / 10^prec with its fraction trimmed of trailing zeros.
void AppendFixed(std::string& out, unsigned long long v, int prec) {
  unsigned long long p = 1;
  for (int i = 0; i < prec; i++) p *= 10;
  out += std::to_string(v / p);
  unsigned long long frac = v % p;
  if (frac) {
    std::string f = std::to_string(frac);
    // Restores leading zeros lost by to_string: 1050000 with prec 6 has frac 50000, padded to
    // "050000" and trimmed to "05", giving "1.05".
    f.insert(0, prec - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += ".";
    out += f;
  }
}

}  // namespace

std::string FormatDuration(Duration d) {
  long long n = d.count();
  if (n == 0) return "0s";
  std::string out;
  unsigned long long u = n < 0 ? 0ULL - static_cast<unsigned long long>(n) : n;
  if (n < 0) out = "-";
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      AppendFixed(out, u, 3);
      out += "\xc2\xb5s";
    } else {
      AppendFixed(out, u, 6);
      out += "ms";
    }
    return out;
  }
  // 90.5 s splits into 1 minute and 30.5 s, printed "1m30.5s". Once minutes appear, zero seconds
  // are still written.
  unsigned long long secs_ns = u % (60ULL * 1000000000ULL);
  unsigned long long mins = u / (60ULL * 1000000000ULL);
  std::string tail;
  AppendFixed(tail, secs_ns, 9);
  tail += "s";
  if (mins == 0) return out + tail;
  if (mins < 60) return out + std::to_string(mins) + "m" + tail;
  return out + std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + tail;
}

}  // namespace moxel
