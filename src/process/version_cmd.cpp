/*
 * Reports the build as lines of text or as one JSON object, as the output flag asks. Both forms
 * read the same build information but treat unset fields differently: the text leaves the line
 * out, while the JSON keeps the key with a null value.
 */
#include "process/version_cmd.h"

#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>

#include "base/writer.h"
#include "process/output.h"

namespace moxel::process {

void PrintBuild(std::ostream& out, const version::Info& info) {
  out << (info.Release ? "Release build" : "Development build") << "\n";
  if (!info.Version.IsZero()) out << "Version: " << info.Version.String() << "\n";
  if (info.Timestamp) {
    // The count is used directly as Unix seconds, and the time is shown in the local zone.
    std::time_t secs = info.Timestamp->time_since_epoch().count();
    std::tm tm{};
    localtime_r(&secs, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%d %b %y %H:%M %Z", &tm);
    out << "Build timestamp: " << text << "\n";
  }
  if (!info.CommitHash.empty()) out << "Git commit: " << info.CommitHash << "\n";
}

std::string BuildJSON(const version::Info& info) {
  nlohmann::ordered_json j;
  j["release"] = info.Release;
  // Each optional key is first set to null, so that it is present in every report; ordered_json
  // keeps keys in the order of insertion.
  j["version"] = nullptr;
  if (!info.Version.IsZero()) j["version"] = info.Version.String();
  j["build_timestamp"] = nullptr;
  if (info.Timestamp) j["build_timestamp"] = RFC3339(info.Timestamp->time_since_epoch().count());
  j["commit_hash"] = nullptr;
  if (!info.CommitHash.empty()) j["commit_hash"] = info.CommitHash;
  return j.dump(2) + "\n";
}

Error cmdVersion(flags::Command&, const flags::Args&) {
  if (Json()) {
    // Scripts read this: a lost report is a failure.
    FdWriter out(1);
    if (Error err = out.Write(BuildJSON(version::Build()))) {
      return Error::New("unable to write the build information: %v", err);
    }
    return {};
  }
  PrintBuild(std::cout, version::Build());
  return {};
}

}  // namespace moxel::process
