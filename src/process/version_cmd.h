// The `version` command: prints the build information of this program.
#pragma once

#include <ostream>

#include "flags/command.h"
#include "version/build.h"

namespace moxel::process {

// Writes "Release build" or "Development build", then "Version: v1.2.3" unless the version is
// 0.0.0, "Build timestamp: 25 Jul 19 20:14 UTC" (local time) if set and "Git commit: <hash>" if
// set, one per line.
void PrintBuild(std::ostream& out, const version::Info& info);

// The handler: PrintBuild of version::Build() to standard output. Never fails.
Error cmdVersion(flags::Command& cmd, const flags::Args& args);

}  // namespace moxel::process
