/*
 * Moves whole files between disk and memory in binary mode; the byte forms convert to or from the
 * text forms, so both kinds share one way of opening files.
 */
#include "support/files.h"

#include <fstream>
#include <iterator>

namespace moxel::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
  std::string text = ReadFile(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  // Truncation keeps a shorter new content from leaving a tail of the old one.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void WriteFile(const std::filesystem::path& path, std::span<const uint8_t> content) {
  WriteFile(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
}

}  // namespace moxel::testing
