// Settings decided before the command line is parsed: the raw argument scan and the dev/release
// choice (the per-user application directory is fpath::ApplicationDir).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace moxel::config {

// The raw process arguments, the program path first: main's argv, taken before any static
// constructor runs, so usable before main.
const std::vector<std::string>& RawArgs();

// The value of the first "--name=value", or of "--name value", in `args`; empty if none. The
// program path is scanned too; "--name" as the last word and single-dash forms are ignored.
std::string FindFlagEarly(std::string_view name, const std::vector<std::string>& args);
inline std::string FindFlagEarly(std::string_view name) { return FindFlagEarly(name, RawArgs()); }

// The early value of --defaults, lower-cased, if given (even if neither "dev" nor "release");
// else "release" in a release build and "dev" otherwise.
std::string DefaultsType();
std::string DefaultsTypeFor(std::string_view early, bool release_build);

}  // namespace moxel::config
