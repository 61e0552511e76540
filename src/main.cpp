// identity: creates, authorizes and manages the identities of the network's nodes. The command
// tree is complete before main runs; main hands it to the runner.
#include "cli/commands.h"
#include "process/exec.h"

int main() { return moxel::process::Exec(moxel::cli::rootCmd); }
