// identity-signer serve as a child process of a test.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace moxel::testing {

// A running `identity-signer serve` on a free loopback port; stopped with SIGTERM by Stop or
// when the object goes. Used from one thread.
struct SignerProcess {
  pid_t pid = -1;
  std::string addr;  // where it listens, once started

  SignerProcess() = default;
  SignerProcess(const SignerProcess&) = delete;
  SignerProcess& operator=(const SignerProcess&) = delete;
  ~SignerProcess() { Stop(); }

  // Runs `prefix... bin serve --dir dir --addr 127.0.0.1:0 --tokens tokens` (prefix: a program
  // that sets limits and runs the rest), its standard error appended to `log` when given, and
  // waits for its "listening on" line. Empty on success, otherwise what went wrong.
  std::string Start(const std::string& bin, const std::filesystem::path& dir,
                    const std::filesystem::path& tokens,
                    const std::vector<std::string>& prefix = {},
                    const std::filesystem::path& log = {});
  // Whether the service is still running.
  bool Alive();
  void Stop();
};

}  // namespace moxel::testing
