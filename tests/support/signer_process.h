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
  int out_fd = -1;   // its standard output, until the "listening on" line is read

  SignerProcess() = default;
  SignerProcess(const SignerProcess&) = delete;
  SignerProcess& operator=(const SignerProcess&) = delete;
  ~SignerProcess();

  // Runs `prefix... bin serve --dir dir --addr 127.0.0.1:0 --tokens tokens` (prefix: a program
  // that sets limits and runs the rest), its standard error appended to `log` when given, and
  // waits for its "listening on" line. Empty on success, otherwise what went wrong.
  std::string Start(const std::string& bin, const std::filesystem::path& dir,
                    const std::filesystem::path& tokens,
                    const std::vector<std::string>& prefix = {},
                    const std::filesystem::path& log = {});
  // Start in two steps, for a test that acts while the service starts: Spawn runs it, Listening
  // waits for its "listening on" line.
  std::string Spawn(const std::string& bin, const std::filesystem::path& dir,
                    const std::filesystem::path& tokens,
                    const std::vector<std::string>& prefix = {},
                    const std::filesystem::path& log = {});
  std::string Listening();
  // Whether the service is still running.
  bool Alive();
  void Stop();
};

}  // namespace moxel::testing
