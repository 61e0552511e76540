// Error classes of node IDs and identity versions.
#pragma once

#include "base/error.h"

namespace moxel::nodeid {

inline constexpr ErrorClass ErrNodeID{"node ID error"};
inline constexpr ErrorClass ErrVersion{"node ID version error"};

}  // namespace moxel::nodeid
