// Helpers of the engine tests: temporary directories and whole-file access (from tests/support),
// fixtures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace moxel::storage::engine::testing {

using moxel::testing::TempDir;

// The error of a result; ok when it holds a value.
template <typename T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
  return moxel::testing::ReadBytes(path);
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& data) {
  moxel::testing::WriteFile(path, data);
}

inline std::string FixturePath(const std::string& name) {
  const char* src = std::getenv("MOXEL_SOURCE_DIR");
  return std::string(src != nullptr ? src : ".") + "/tests/fixtures/kvfile/" + name;
}

}  // namespace moxel::storage::engine::testing
