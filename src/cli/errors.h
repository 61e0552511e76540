// Error classes of the commands.
#pragma once

#include "base/error.h"

namespace moxel::cli {

// Creation refused because of the files or settings found.
inline constexpr ErrorClass ErrSetup{"setup error"};

}  // namespace moxel::cli
