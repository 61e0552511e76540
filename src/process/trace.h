// The trace diagram written for --debug.trace-out.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace moxel::process {

// Writes an SVG timeline with one bar for the task `name` from `start` to `end` to `fd`.
Error WriteTraceSVG(int fd, std::string_view name, std::chrono::system_clock::time_point start,
                    std::chrono::system_clock::time_point end);

}  // namespace moxel::process
