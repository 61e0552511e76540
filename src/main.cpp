// identity: creates, authorizes and manages the identities of the network's nodes. The command
// tree is complete before main runs; main hands it and the command line to the runner.
#include <iostream>

#include "cli/commands.h"
#include "process/exec.h"

int main(int argc, char** argv) {
  moxel::flags::Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return moxel::process::ExecArgs(moxel::cli::rootCmd, args, std::cout, std::cerr);
}
