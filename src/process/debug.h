// The debug HTTP endpoint of a running command (profiling, version information, metrics and a
// health check).
#pragma once

#include <string_view>

#include "base/error.h"
#include "log/logger.h"

namespace moxel::process {

// Starts the endpoint on `addr` (host:port; port 0 picks a free one) as a background task that
// lives until the process ends; an empty address starts nothing. Returns a listening error.
// Called once per run by the runner after the logger exists.
Error initDebug(const log::Logger& log, std::string_view addr);

}  // namespace moxel::process
