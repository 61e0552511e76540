// The `version` command: prints the build information of this program.
#pragma once

#include <ostream>
#include <string>

#include "flags/command.h"
#include "version/build.h"

namespace moxel::process {

// Writes "Release build" or "Development build", then "Version: v1.2.3" unless the version is
// 0.0.0, "Build timestamp: 25 Jul 19 20:14 UTC" (local time) if set and "Git commit: <hash>" if
// set, one per line.
void PrintBuild(std::ostream& out, const version::Info& info);

// The build information for scripts: {"release": bool, "version": "v1.2.3", "build_timestamp":
// RFC 3339, "commit_hash": text}, each of the last three null when unset; one line feed after.
std::string BuildJSON(const version::Info& info);

// The handler: PrintBuild of version::Build() to standard output, or BuildJSON under
// --output json (failing when that cannot be written). The text form never fails.
Error cmdVersion(flags::Command& cmd, const flags::Args& args);

}  // namespace moxel::process
