// AllowedVersions: the version server's answer, the minimum version allowed per kind of
// software.
#pragma once

#include <string_view>

#include "base/error.h"
#include "version/build.h"

namespace moxel::version {

struct AllowedVersions {
  SemVer Beacon;
  SemVer Coordinator;
  SemVer Keeper;
  SemVer Client;
  SemVer Bridge;
  SemVer Identity;
};

// Decodes one JSON object: member names match keys without regard to letter case, unknown keys
// are ignored and absent members stay 0.0.0. Each version is an object of "major", "minor" and
// "patch" integers (matched the same way). Text that is not JSON, or a value of the wrong type,
// fails.
Result<AllowedVersions> ParseAllowedVersions(std::string_view json);

// The member whose name equals `name` exactly ("Identity"), or 0.0.0 when there is none.
SemVer getFieldString(const AllowedVersions& versions, std::string_view name);

}  // namespace moxel::version
