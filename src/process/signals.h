// The signal watch behind Ctx (declared in process/exec.h), as the runner drives it.
#pragma once

#include "base/context.h"
#include "flags/command.h"

namespace moxel::process {

// Makes `ctx` the parent of the contexts that Ctx hands out for `cmd` while its handler runs,
// so that a deadline or cancellation of the run reaches them; nullptr forgets it once the
// handler has returned. Safe from any thread.
void SetRunContext(flags::Command& cmd, const Context* ctx);

// Starts the thread that hands signals to Ctx, SignalHold and SignalInbox, once per process,
// and blocks the watched signals in the calling thread, so that the threads it starts later
// leave them to the watch. The runner calls it before a handler runs and before the debug
// endpoint's threads start, so that a thread the system refuses fails the command there instead
// of leaving it deaf to interrupts. Safe from any thread.
Error StartSignalWatch();

}  // namespace moxel::process
