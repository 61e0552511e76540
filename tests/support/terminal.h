// A program run on a terminal of its own, for tests of what a user at a terminal sees and types.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace moxel::testing {

// A program whose standard input, output and error are a terminal (a pseudo-terminal that
// the test plays the user of), started by the constructor (pid() is -1 when it could not be),
// with exactly the environment `env`, in a session of its own, without core files. The test
// keeps the terminal's own side open too, to look at its settings. Killed (SIGKILL) when the
// object goes unless it ended. Used from one thread.
class OnTerminal {
 public:
  OnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env);
  ~OnTerminal();
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the program has shown so far.
  const std::string& Screen() const { return screen_; }

  // Reads what the program shows until `text` has appeared; false after `limit`.
  bool WaitFor(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
  // Types keys as the user; false when the terminal took fewer.
  bool Type(const std::string& keys);
  // Whether the terminal echoes what is typed.
  bool Echo() const;
  // Waits for the program to end, reading what it shows; its wait status, or -1 after `limit`.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(60));

 private:
  void Drain(int wait_ms);

  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string screen_;
};

}  // namespace moxel::testing
