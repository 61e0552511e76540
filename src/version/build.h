// Build information: the version, commit, time and release flag of this build.
//
// Four build strings (CMake cache variables MOXEL_BUILD_VERSION, MOXEL_BUILD_TIMESTAMP,
// MOXEL_BUILD_COMMIT, MOXEL_BUILD_RELEASE; all empty in a development build) are parsed once
// during start-up into Build(). Malformed strings stop the program before main runs. Build() is
// read-only afterwards and may be read from any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::version {

// verError: "version error".
inline constexpr ErrorClass ErrVersion{"version error"};

struct SemVer {
  int64_t Major = 0;
  int64_t Minor = 0;
  int64_t Patch = 0;

  // "v%d.%d.%d"
  std::string String() const;
  bool IsZero() const { return Major == 0 && Minor == 0 && Patch == 0; }
  auto operator<=>(const SemVer&) const = default;
};

// Parses "v1.2.3" or "1.2.3" (leading zeros allowed). No match gives "invalid semantic version
// for build %s" of ErrVersion; a number beyond 64 bits gives the integer parser's error.
Result<SemVer> NewSemVer(std::string_view text);

struct Info {
  using Time = std::chrono::sys_seconds;

  // Unset in a development build (the zero time).
  std::optional<Time> Timestamp;
  std::string CommitHash;
  SemVer Version;
  bool Release = false;

  // {"timestamp":"2019-07-25T20:14:56Z","commitHash":"...","version":{"major":0,"minor":15,
  // "patch":4},"release":true}: the time in RFC 3339 with the local zone's offset, the commit
  // hash left out when empty and the release flag when false.
  Result<std::string> Marshal() const;
};

// Parses the four build strings; all empty gives the zero Info.
Result<Info> ParseBuild(std::string_view version, std::string_view timestamp,
                        std::string_view commit, std::string_view release);

// The build of this program.
const Info& Build();

}  // namespace moxel::version
