// Whole files in tests: read back what a program wrote, write what it should read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace moxel::testing {

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// The same as bytes.
std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);

// Replaces the file's content (creating it as the umask allows).
void WriteFile(const std::filesystem::path& path, std::string_view content);
void WriteFile(const std::filesystem::path& path, std::span<const uint8_t> content);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace moxel::testing
