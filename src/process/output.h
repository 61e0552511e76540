// --output: whether a read command prints its report as text for people (the default) or as
// JSON for scripts.
//
// A command that offers both registers the flag with AddOutputFlag and asks Json() in its
// handler. The JSON form of every report is one object (a list for listings), keys in
// snake_case, bytes as lower-case hex, times in RFC 3339, written indented and ending in a line
// feed. A value other than "text" or "json" is a bad flag value (a usage error). One process
// runs one command, so one setting serves every command that has the flag.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "flags/command.h"

namespace moxel::process {

// The values of --output, as completion offers them.
inline constexpr std::string_view kOutputText = "text";
inline constexpr std::string_view kOutputJSON = "json";

// Adds --output to the command's own flags.
void AddOutputFlag(flags::Command& cmd);

// Whether the command that runs was asked for JSON.
bool Json();

// Lower-case hex, no separators.
std::string Hex(std::span<const uint8_t> bytes);

// Unix seconds as RFC 3339 in the local zone: "2019-07-25T20:22:26Z" where the zone is UTC,
// "2019-07-25T22:22:26+02:00" elsewhere.
std::string RFC3339(int64_t unix_seconds);

}  // namespace moxel::process
