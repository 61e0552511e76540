// The debug HTTP endpoint of a running command (profiling, version information, metrics and a
// health check); see process/debug_server.h for what it serves.
#pragma once

#include <string_view>

#include "base/error.h"
#include "log/logger.h"

namespace moxel::process {

// Starts the endpoint on `addr` (host:port; port 0 picks a free one) serving the process-wide
// metrics registry and the build information, in a background thread; an empty address starts
// nothing. Returns a listening error. Called once per run by the runner after the logger
// exists; the endpoint serves until stopDebug(). The address listened on is logged at info level
// when the user `asked` for an endpoint, at debug level when it runs by default.
Error initDebug(const log::Logger& log, std::string_view addr, bool asked = false);
// Stops the endpoint started by initDebug, if any. Called by the runner when the command ends.
void stopDebug();

}  // namespace moxel::process
