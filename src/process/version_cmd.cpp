/*
 * Formats the program's build information as text lines, leaving out fields that are unset, and
 * serves it as a command.
 */
#include "process/version_cmd.h"

#include <ctime>
#include <iostream>

namespace moxel::process {

void PrintBuild(std::ostream& out, const version::Info& info) {
  out << (info.Release ? "Release build" : "Development build") << "\n";
  if (!info.Version.IsZero()) out << "Version: " << info.Version.String() << "\n";
  if (info.Timestamp) {
    // The raw count is used as seconds, so Timestamp has to keep a resolution of one second.
    std::time_t secs = info.Timestamp->time_since_epoch().count();
    std::tm tm{};
    localtime_r(&secs, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%d %b %y %H:%M %Z", &tm);
    out << "Build timestamp: " << text << "\n";
  }
  if (!info.CommitHash.empty()) out << "Git commit: " << info.CommitHash << "\n";
}

Error cmdVersion(flags::Command&, const flags::Args&) {
  PrintBuild(std::cout, version::Build());
  return {};
}

}  // namespace moxel::process
