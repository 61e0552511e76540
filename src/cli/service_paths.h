// Paths of a service's files below the identity and configuration directories.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace moxel::cli {

// dir, service and file joined with "/" and cleaned.
inline std::string ServicePath(std::string_view dir, std::string_view service,
                               std::string_view file) {
  return (std::filesystem::path(dir) / service / file).lexically_normal().string();
}

}  // namespace moxel::cli
