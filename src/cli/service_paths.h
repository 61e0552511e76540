// Paths of a service's files below the identity and configuration directories.
#pragma once

#include <string>
#include <string_view>

#include "fpath/path.h"

namespace moxel::cli {

// The service's directory below dir, joined and cleaned: an empty dir leaves the service
// relative to the working directory.
inline std::string ServiceDir(std::string_view dir, std::string_view service) {
  return fpath::JoinPath({dir, service});
}

// A file of the service's directory below dir, joined and cleaned.
inline std::string ServicePath(std::string_view dir, std::string_view service,
                               std::string_view file) {
  return fpath::JoinPath({dir, service, file});
}

}  // namespace moxel::cli
