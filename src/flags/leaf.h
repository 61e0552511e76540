// The leaf types of settings, in one table: every type a flag, a default text or a value of the
// configuration file can hold, with its name in help, its text parser and its text form.
//
// flags/value.h makes flag values of these types, config/bind.h parses their defaults and
// config/decode.h converts resolved settings into them; a type without an entry here is no leaf
// (records name other types through their Set/String/Type members, base/tags.h). All functions
// are pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace moxel::flags {

// Text parsers with the rules of flag values and defaults; failures read "invalid syntax" or
// "value out of range".
// Booleans: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);
// Integers with the base taken from the prefix: 0x hexadecimal, 0o or 0 octal, 0b binary, else
// decimal; an optional sign for signed values; `bits` limits the range (64 or 32).
Result<int64_t> ParseInt(std::string_view text, int bits = 64);
Result<uint64_t> ParseUint(std::string_view text, int bits = 64);
Result<double> ParseFloat(std::string_view text);

// Leaf<T>: kName (the type shown in help), Parse (text to value) and Text (value to text).
template <typename T>
struct Leaf;

template <typename T>
concept LeafType = requires {
  Leaf<T>::kName;
};

template <>
struct Leaf<bool> {
  static constexpr std::string_view kName = "bool";
  static Result<bool> Parse(std::string_view t) { return ParseBool(t); }
  static std::string Text(bool v) { return v ? "true" : "false"; }
};

template <>
struct Leaf<int> {
  static constexpr std::string_view kName = "int";
  static Result<int> Parse(std::string_view t) {
    auto v = ParseInt(t, 32);
    if (!v) return Fail(v.error());
    return static_cast<int>(*v);
  }
  static std::string Text(int v) { return std::to_string(v); }
};

template <>
struct Leaf<int64_t> {
  static constexpr std::string_view kName = "int64";
  static Result<int64_t> Parse(std::string_view t) { return ParseInt(t); }
  static std::string Text(int64_t v) { return std::to_string(v); }
};

template <>
struct Leaf<unsigned> {
  static constexpr std::string_view kName = "uint";
  static Result<unsigned> Parse(std::string_view t) {
    auto v = ParseUint(t, 32);
    if (!v) return Fail(v.error());
    return static_cast<unsigned>(*v);
  }
  static std::string Text(unsigned v) { return std::to_string(v); }
};

template <>
struct Leaf<uint64_t> {
  static constexpr std::string_view kName = "uint64";
  static Result<uint64_t> Parse(std::string_view t) { return ParseUint(t); }
  static std::string Text(uint64_t v) { return std::to_string(v); }
};

template <>
struct Leaf<double> {
  static constexpr std::string_view kName = "float64";
  static Result<double> Parse(std::string_view t) { return ParseFloat(t); }
  static std::string Text(double v);  // the shortest general form, "%g"
};

template <>
struct Leaf<Duration> {
  static constexpr std::string_view kName = "duration";
  static Result<Duration> Parse(std::string_view t) { return ParseDuration(t); }
  static std::string Text(Duration v) { return FormatDuration(v); }
};

template <>
struct Leaf<std::string> {
  static constexpr std::string_view kName = "string";
  static Result<std::string> Parse(std::string_view t) { return std::string(t); }
  static std::string Text(const std::string& v) { return v; }
};

// A list is written as comma-separated items ("a,b") and shown as "[a,b]".
template <>
struct Leaf<std::vector<std::string>> {
  static constexpr std::string_view kName = "strings";
  static Result<std::vector<std::string>> Parse(std::string_view t);
  static std::string Text(const std::vector<std::string>& v);
};

}  // namespace moxel::flags
