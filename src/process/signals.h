// The signal watch behind Ctx (declared in process/exec.h), as the runner drives it.
#pragma once

#include "base/context.h"
#include "flags/command.h"

namespace moxel::process {

// Makes `ctx` the parent of the contexts that Ctx hands out for `cmd` while its handler runs,
// so that a deadline or cancellation of the run reaches them; nullptr forgets it once the
// handler has returned. Safe from any thread.
void SetRunContext(flags::Command& cmd, const Context* ctx);

}  // namespace moxel::process
