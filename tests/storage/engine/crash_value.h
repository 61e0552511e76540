// The value the crash test writes for a key, so that the reader can tell a right one.
#pragma once

#include <string>
#include <string_view>

namespace moxel::storage::engine {

inline std::string CrashValue(std::string_view key, size_t size) {
  std::string v(size, '\0');
  for (size_t i = 0; i < size; i++) v[i] = key[i % key.size()] ^ static_cast<char>(i * 31);
  return v;
}

}  // namespace moxel::storage::engine
