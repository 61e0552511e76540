// Message formatting with printf-style verbs.
//
// Format("open %s: %v (%d bytes)", path, err, n) renders every message of the system the same
// way. Verbs:
//   %s %v     plain text; of an Error its printed form; of a type with String() that text
//   %d        decimal integer
//   %x %X     hex of an integer, or of bytes (no separators); "% x" separates bytes by blanks
//   %q        a text in double quotes with C escapes (\\ \" \n \t \xNN); %#v of a text likewise
//   %g %f %e  floats; %g is the shortest general form
//   %t        boolean
//   %%        a percent sign
// Width and "-" (left-justify) and "0" (zero padding) apply to every verb. A missing argument
// renders as "%!v(MISSING)". Formatting is pure and thread-safe.
//
// A type joins by declaring, in its own namespace,
//   void FormatArg(moxel::FormatSink& out, const T& v, const moxel::FormatSpec& spec);
// or by having a `std::string String() const` member.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace moxel {

using FormatSink = std::string;

struct FormatSpec {
  char verb = 'v';
  bool sharp = false;
  bool space = false;
  bool plus = false;
  bool minus = false;
  bool zero = false;
  int width = -1;
  int precision = -1;
};

void FormatArg(FormatSink& out, std::string_view s, const FormatSpec& spec);
inline void FormatArg(FormatSink& out, const std::string& s, const FormatSpec& spec) {
  FormatArg(out, std::string_view(s), spec);
}
inline void FormatArg(FormatSink& out, const char* s, const FormatSpec& spec) {
  FormatArg(out, std::string_view(s), spec);
}
void FormatArg(FormatSink& out, bool b, const FormatSpec& spec);
void FormatArg(FormatSink& out, double d, const FormatSpec& spec);
inline void FormatArg(FormatSink& out, float f, const FormatSpec& spec) {
  FormatArg(out, static_cast<double>(f), spec);
}
void FormatSigned(FormatSink& out, long long v, const FormatSpec& spec);
void FormatUnsigned(FormatSink& out, unsigned long long v, const FormatSpec& spec);
template <std::integral T>
requires(!std::same_as<T, bool>) void FormatArg(FormatSink& out, T v, const FormatSpec& spec) {
  if constexpr (std::is_signed_v<T>) {
    FormatSigned(out, v, spec);
  } else {
    FormatUnsigned(out, v, spec);
  }
}
void FormatArg(FormatSink& out, std::span<const uint8_t> bytes, const FormatSpec& spec);
inline void FormatArg(FormatSink& out, const std::vector<uint8_t>& bytes, const FormatSpec& spec) {
  FormatArg(out, std::span<const uint8_t>(bytes), spec);
}

// Quotes a text as %q does.
std::string Quote(std::string_view s);

// Text from outside (a peer's status message, a certificate field) made safe to show: control
// characters (C0, DEL and C1), bytes that are not UTF-8 and the backslash are written as C
// escapes, as %q does, and format characters (bidi overrides and isolates, zero-width and
// other invisible characters, line and paragraph separators, tags) as \uXXXX or \UXXXXXXXX,
// so that the text can neither move the cursor, fake a line of its own nor read in another
// order than its bytes. Printable text, quotes included, is left as it is.
std::string EscapeControl(std::string_view s);
// The same, at most `limit` bytes of it: a longer text ends after the last whole character or
// escape that fits, followed by "... (N more bytes)" with the count of bytes of s not shown.
std::string EscapeControl(std::string_view s, size_t limit);

namespace format_detail {

template <typename T>
void Render(FormatSink& out, const T& v, const FormatSpec& spec) {
  if constexpr (requires { FormatArg(out, v, spec); }) {
    FormatArg(out, v, spec);
  } else if constexpr (requires { v.String(); }) {
    FormatArg(out, std::string_view(v.String()), spec);
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted: give it FormatArg or String()");
  }
}

struct ArgRef {
  const void* value;
  void (*render)(FormatSink&, const void*, const FormatSpec&);
};

template <typename T>
ArgRef MakeArg(const T& v) {
  return ArgRef{&v, [](FormatSink& out, const void* p, const FormatSpec& spec) {
                  Render(out, *static_cast<const T*>(p), spec);
                }};
}

void FormatInto(FormatSink& out, std::string_view fmt, std::span<const ArgRef> args);

}  // namespace format_detail

template <typename... Args>
std::string Format(std::string_view fmt, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    format_detail::FormatInto(out, fmt, {});
  } else {
    const format_detail::ArgRef refs[] = {format_detail::MakeArg(args)...};
    format_detail::FormatInto(out, fmt, refs);
  }
  return out;
}

}  // namespace moxel
