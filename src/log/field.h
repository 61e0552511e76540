// Structured fields of a log entry: a key and a typed value.
//
//   log::L().Info("saved", {log::F("path", path), log::F("bytes", n), log::F("error", err)});
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/duration.h"
#include "base/error.h"

namespace moxel::log {

// Owns its key and any text value, so it stays valid after the arguments given to F are gone.
struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, bool, double, Duration, Error>;
  std::string key;
  Value value;
};

inline Field F(std::string_view key, std::string_view v) {
  return {std::string(key), std::string(v)};
}
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and beats the conversion to string_view.
inline Field F(std::string_view key, const char* v) { return F(key, std::string_view(v)); }
inline Field F(std::string_view key, const std::string& v) { return F(key, std::string_view(v)); }
inline Field F(std::string_view key, bool v) { return {std::string(key), v}; }
// Integers widen to 64 bits and keep their signedness: an int of -1 is held as int64_t, a uint8_t
// of 200 as uint64_t. A char is integral too, so it is stored as a number.
template <std::integral T>
requires(!std::same_as<T, bool>) Field F(std::string_view key, T v) {
  if constexpr (std::is_signed_v<T>) {
    return {std::string(key), static_cast<int64_t>(v)};
  } else {
    return {std::string(key), static_cast<uint64_t>(v)};
  }
}
inline Field F(std::string_view key, double v) { return {std::string(key), v}; }
inline Field F(std::string_view key, Duration v) { return {std::string(key), v}; }
inline Field F(std::string_view key, const Error& v) { return {std::string(key), v}; }

}  // namespace moxel::log
