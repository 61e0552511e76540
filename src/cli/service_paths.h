// Paths of a service's files below the identity and configuration directories.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "fpath/path.h"

namespace moxel::cli {

// A service name names one directory below the identity (or configuration) directory: not
// empty, not "." or "..", without "/" and without NUL or other control characters. Anything
// else would write outside that directory or into it directly.
inline Error CheckServiceName(std::string_view name) {
  bool control = false;
  for (unsigned char c : name) control = control || c < 0x20 || c == 0x7f;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      control) {
    return Error::New(
        "invalid service name %q: a service name is one directory name (not empty, not \".\" or "
        "\"..\", without \"/\" or control characters)",
        name);
  }
  return {};
}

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
