// The command tree of `identity`, complete with flags and bound records once static
// initialisation is over.
#pragma once

#include "flags/command.h"

namespace moxel::cli {

extern flags::Command rootCmd;

}  // namespace moxel::cli
