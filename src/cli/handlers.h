// The command handlers, one per file (cmd_<name>.cpp). Each reads its record (records.h) and
// the positional arguments that the argument rule admitted, prints results to standard output
// and returns an error, or ok on success.
#pragma once

#include "base/error.h"
#include "flags/command.h"

namespace moxel::cli {

// batch-generate's handler (cmd_batch_generate.cpp).
Error cmdKeyGenerate(flags::Command& cmd, const flags::Args& args);
Error cmdNewCA(flags::Command& cmd, const flags::Args& args);
Error cmdGetID(flags::Command& cmd, const flags::Args& args);
Error cmdCAExtensions(flags::Command& cmd, const flags::Args& args);
Error cmdRevokeCA(flags::Command& cmd, const flags::Args& args);
Error cmdRevokePeerCA(flags::Command& cmd, const flags::Args& args);
Error cmdNewID(flags::Command& cmd, const flags::Args& args);
Error cmdLeafExtensions(flags::Command& cmd, const flags::Args& args);
Error cmdRevokeLeaf(flags::Command& cmd, const flags::Args& args);
Error cmdNewService(flags::Command& cmd, const flags::Args& args);
Error cmdAuthorize(flags::Command& cmd, const flags::Args& args);
Error cmdRevocations(flags::Command& cmd, const flags::Args& args);

}  // namespace moxel::cli
