// Durations in their text form: "1m0s", "5m", "0h15m0s", "-1ns", "1.5h", "300ms", "0".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel {

using Duration = std::chrono::nanoseconds;

// Parses an optional sign and one or more decimal numbers (with optional fraction), each
// followed by a unit of ns, us (or µs), ms, s, m or h; a bare "0" is allowed.
Result<Duration> ParseDuration(std::string_view text);

// The canonical text: "0s", "1.5s", "1m0s", "1h0m0s", "-1ns", "300ms", "2µs".
std::string FormatDuration(Duration d);

}  // namespace moxel
