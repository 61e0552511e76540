#include "base/format.h"

#include <charconv>
#include <cstdio>

#include "base/utf8.h"

namespace moxel {
namespace {

void Pad(FormatSink& out, std::string_view body, const FormatSpec& spec, bool numeric) {
  // Width counts bytes, and zero or a negative value means no padding. A body already wide enough
  // is never cut.
  size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
  if (body.size() >= width) {
    out.append(body);
    return;
  }
  size_t fill = width - body.size();
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go after a sign.
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      out.push_back(body[0]);
      body.remove_prefix(1);
    }
    out.append(fill, '0');
    out.append(body);
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

std::string HexBytes(std::span<const uint8_t> bytes, const FormatSpec& spec) {
  const char* digits = spec.verb == 'X' ? kHexUpper : kHexLower;
  std::string s;
  // Two digits and a possible space for each byte.
  s.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); i++) {
    if (spec.space && i > 0) s.push_back(' ');
    s.push_back(digits[bytes[i] >> 4]);
    s.push_back(digits[bytes[i] & 15]);
  }
  return s;
}

// The format characters (general category Cf), the other default-ignorable code points, and
// the line and paragraph separators: characters that a terminal shows as nothing, or that
// change the order or the lines in which the rest of the text is shown.
constexpr std::pair<char32_t, char32_t> kFormatChars[] = {
    {0x00ad, 0x00ad},   {0x034f, 0x034f},   {0x0600, 0x0605},   {0x061c, 0x061c},
    {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},
    {0x115f, 0x1160},   {0x17b4, 0x17b5},   {0x180b, 0x180f},   {0x200b, 0x200f},
    {0x2028, 0x202e},   {0x2060, 0x206f},   {0x3164, 0x3164},   {0xfe00, 0xfe0f},
    {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff0, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
    {0xe0000, 0xe0fff},
};

bool IsFormatChar(char32_t c) {
  for (const auto& [first, last] : kFormatChars) {
    if (c < first) return false;
    if (c <= last) return true;
  }
  return false;
}

// A well-formed UTF-8 sequence of 2 to 4 bytes as its code point.
char32_t DecodeUtf8(std::string_view seq) {
  auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(seq[i])); };
  char32_t c = byte(0) & (0x7f >> seq.size());
  for (size_t i = 1; i < seq.size(); i++) c = (c << 6) | (byte(i) & 0x3f);
  return c;
}

// The escaped form of the character (or stray byte) at s[i]; *used is how many bytes it took.
std::string EscapeOne(std::string_view s, size_t i, size_t* used) {
  auto hex = [](std::string& out, uint32_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      out.push_back(kHexLower[(v >> shift) & 15]);
  };
  auto c = static_cast<unsigned char>(s[i]);
  std::string out;
  *used = 1;
  if (c < 0x80) {
    if (c == '"') return "\"";
    std::string q = Quote(s.substr(i, 1));
    return q.substr(1, q.size() - 2);
  }
  size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  bool whole = len > 1 && i + len <= s.size() && ValidUtf8(s.substr(i, len));
  // U+0080 to U+009F, the C1 controls, are two bytes: C2 80 to C2 9F.
  bool c1 = whole && len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0;
  if (!whole || c1) {
    *used = c1 ? 2 : 1;
    for (size_t k = 0; k < *used; k++) {
      out += "\\x";
      hex(out, static_cast<unsigned char>(s[i + k]), 2);
    }
    return out;
  }
  *used = len;
  char32_t cp = DecodeUtf8(s.substr(i, len));
  if (!IsFormatChar(cp)) return std::string(s.substr(i, len));
  out += cp > 0xffff ? "\\U" : "\\u";
  hex(out, cp, cp > 0xffff ? 8 : 4);
  return out;
}

}  // namespace

std::string EscapeControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, used = 0; i < s.size(); i += used) out += EscapeOne(s, i, &used);
  return out;
}

std::string EscapeControl(std::string_view s, size_t limit) {
  std::string out;
  for (size_t i = 0, used = 0; i < s.size(); i += used) {
    std::string one = EscapeOne(s, i, &used);
    if (out.size() + one.size() > limit) {
      return out + Format("... (%d more bytes)", s.size() - i);
    }
    out += one;
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out.push_back(kHexLower[c >> 4]);
          out.push_back(kHexLower[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

void FormatArg(FormatSink& out, std::string_view s, const FormatSpec& spec) {
  switch (spec.verb) {
    case 'q':
      Pad(out, Quote(s), spec, false);
      return;
    case 'v':
      if (spec.sharp) {
        Pad(out, Quote(s), spec, false);
        return;
      }
      break;
    case 'x':
    case 'X':
      Pad(out,
          HexBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()),
                   spec),
          spec, false);
      return;
    default:
      break;
  }
  // Precision limits the length in bytes for plain text; the quoted and hex forms have returned by
  // now and ignore it.
  if (spec.precision >= 0 && static_cast<size_t>(spec.precision) < s.size()) {
    s = s.substr(0, spec.precision);
  }
  Pad(out, s, spec, false);
}

void FormatArg(FormatSink& out, bool b, const FormatSpec& spec) {
  Pad(out, b ? "true" : "false", spec, false);
}

void FormatArg(FormatSink& out, double d, const FormatSpec& spec) {
  char buf[64];
  std::to_chars_result r;
  switch (spec.verb) {
    case 'f':
    case 'F':
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed,
                        spec.precision >= 0 ? spec.precision : 6);
      break;
    case 'e':
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific,
                        spec.precision >= 0 ? spec.precision : 6);
      break;
    default:
      if (spec.precision >= 0) {
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, spec.precision);
      } else {
        // Without a precision, to_chars gives the shortest text that reads back as the same
        // double, so 0.1 prints as "0.1".
        r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general);
      }
  }
  std::string body(buf, r.ptr);
  if (spec.plus && d >= 0) body.insert(body.begin(), '+');
  Pad(out, body, spec, true);
}

void FormatUnsigned(FormatSink& out, unsigned long long v, const FormatSpec& spec) {
  char buf[72];
  int base = 10;
  switch (spec.verb) {
    case 'x':
    case 'X':
      base = 16;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    case 'c': {
      std::string s(1, static_cast<char>(v));
      Pad(out, s, spec, false);
      return;
    }
    default:
      break;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string body(buf, r.ptr);
  if (spec.verb == 'X') {
    for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  if (spec.sharp && base == 16) body.insert(0, spec.verb == 'X' ? "0X" : "0x");
  if (spec.plus) body.insert(body.begin(), '+');
  Pad(out, body, spec, true);
}

void FormatSigned(FormatSink& out, long long v, const FormatSpec& spec) {
  // The 'c' verb writes a single byte, so a negative value must not gain a minus sign.
  if (v >= 0 || spec.verb == 'c') {
    FormatUnsigned(out, static_cast<unsigned long long>(v), spec);
    return;
  }
  std::string body = "-";
  FormatSpec inner = spec;
  // Padding must happen once, around sign and digits together, so the inner call gets no width.
  // Dropping plus avoids "-+42".
  inner.width = -1;
  inner.plus = false;
  // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude has no
  // signed form.
  FormatUnsigned(body, 0ULL - static_cast<unsigned long long>(v), inner);
  Pad(out, body, spec, true);
}

void FormatArg(FormatSink& out, std::span<const uint8_t> bytes, const FormatSpec& spec) {
  switch (spec.verb) {
    case 'x':
    case 'X':
      Pad(out, HexBytes(bytes, spec), spec, false);
      return;
    case 's':
    case 'q':
      // Going through the text overload gives bytes the same quoting, precision and padding as a
      // string.
      FormatArg(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                spec);
      return;
    default: {
      std::string body = "[";
      for (size_t i = 0; i < bytes.size(); i++) {
        if (i) body.push_back(' ');
        body += std::to_string(bytes[i]);
      }
      body.push_back(']');
      Pad(out, body, spec, false);
    }
  }
}

namespace format_detail {

void FormatInto(FormatSink& out, std::string_view fmt, std::span<const ArgRef> args) {
  size_t next = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // A literal percent sign uses up no argument.
    if (fmt[i] == '%') {
      out.push_back('%');
      i++;
      continue;
    }
    FormatSpec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%08.3f" sets zero,
    // then width 8 and precision 3, and prints 3.14159 as "0003.142".
    for (; i < fmt.size(); i++) {
      char f = fmt[i];
      if (f == '#') {
        spec.sharp = true;
      } else if (f == ' ') {
        spec.space = true;
      } else if (f == '+') {
        spec.plus = true;
      } else if (f == '-') {
        spec.minus = true;
      } else if (f == '0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    if (i < fmt.size() && fmt[i] == '*') {
      // Width from an argument is not used by this system's messages.
      i++;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // A negative width means that none was given, so the first digit starts from 0.
      spec.width = (spec.width < 0 ? 0 : spec.width * 10) + (fmt[i] - '0');
      i++;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      i++;
      // A point without digits means precision 0, unlike no point at all, which leaves the choice
      // to the argument's formatter.
      spec.precision = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        spec.precision = spec.precision * 10 + (fmt[i] - '0');
        i++;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = fmt[i++];
    // The marker names the verb, as in "%!d(MISSING)", and the rest of the format is still
    // written.
    if (next >= args.size()) {
      out += "%!";
      out.push_back(spec.verb);
      out += "(MISSING)";
      continue;
    }
    // Arguments are taken strictly in order, one for each verb; those left over at the end are
    // ignored.
    const ArgRef& a = args[next++];
    a.render(out, a.value, spec);
  }
}

}  // namespace format_detail
}  // namespace moxel
