// Build information as metric values and as a message.
#pragma once

#include "base/error.h"
#include "metrics/registry.h"
#include "version.pb.h"
#include "version/build.h"

namespace moxel::version {

// Reports, in this order: "release" (1 or 0), "timestamp" (Unix seconds, 0 when unset),
// "commit" (CRC-32 of the commit hash), "major", "minor", "patch".
void Stats(const Info& info, const metrics::StatFunc& report);

// The NodeVersion message of info: version text, commit hash, timestamp (the zero time
// 0001-01-01T00:00:00Z when unset) and release flag. Never fails.
Result<node::NodeVersion> Proto(const Info& info);

}  // namespace moxel::version
