// Error class of the identity module.
#pragma once

#include "base/error.h"

namespace moxel::identity {

// The general class of identity failures ("identity error").
inline constexpr ErrorClass Error{"identity error"};

}  // namespace moxel::identity
