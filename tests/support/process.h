// Running other programs from tests: the built binaries, openssl, redis-cli, the shell.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace moxel::testing {

// How a program ended: its exit status (-1 when a signal ended it or it could not start) and
// what it wrote.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs argv[0] (a path) with argv and exactly the environment `env` ("NAME=value" items), in
// `dir` when given, and waits for it. Standard input holds `input` (empty: /dev/null). Its
// standard output and error are captured whole, however much it writes to either. The pid goes
// to *started (when given) as soon as the program runs, for tests that signal it.
Outcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& dir = {}, const std::string& input = {},
                   std::atomic<pid_t>* started = nullptr);

// Runs a command through /bin/sh in `dir` with the test's own environment, capturing as
// RunProgram does.
Outcome RunCapturing(const std::filesystem::path& dir, const std::string& cmd);

// Runs a command through /bin/sh and returns its exit status (-1 after a signal); with `out`,
// what it wrote to standard output is stored there.
int RunShell(const std::string& cmd, std::string* out = nullptr);

// Runs a command through /bin/sh and returns what it wrote to standard output.
std::string Shell(const std::string& cmd);

// s as one word for /bin/sh, whatever it contains.
std::string ShellQuote(const std::string& s);

// The one place where the test support starts programs: argv (looked up on PATH with
// search_path) with the environment env (the test's own when null) and the caller's file
// actions for its descriptors, which it destroys. The pid, or -1 when the program cannot start.
pid_t SpawnWith(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                posix_spawn_file_actions_t& actions, bool search_path);

// Where a standard stream of a program started by StartProgram goes: the file `file` (created
// 0644 or emptied) when given, otherwise the test's open descriptor `fd` when it is one,
// otherwise /dev/null.
struct Stream {
  static Stream File(const std::filesystem::path& path) {
    Stream s;
    s.file = path;
    return s;
  }
  static Stream Descriptor(int fd) {
    Stream s;
    s.fd = fd;
    return s;
  }
  std::filesystem::path file;
  int fd = -1;
};

// Starts argv[0] (a path) with argv and exactly the environment `env`, in `dir` when given, and
// returns its pid at once (-1 when it cannot start), for tests that signal it or watch what it
// writes while it runs. Standard input is /dev/null. Wait for it with WaitProgram.
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& dir = {}, const Stream& out = {},
                   const Stream& err = {});

// Waits up to `timeout` for a program that StartProgram started and answers its exit status, -1
// when a signal ended it; one still running then is killed and answers -2.
int WaitProgram(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The test's own environment with the items of `set` ("NAME=value") in place of any of the same
// name.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set);

// A program running in the background of a test. With pipes, its standard input and output are
// pipes to the test; otherwise its standard input is /dev/null and its output the test's own.
// Its standard error is the test's own. Killed (SIGKILL) and reaped when the object goes unless
// it was waited for. Used from one thread.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Starts argv (argv[0] is looked up on PATH when it holds no '/') with the test's own
  // environment. False when it could not start.
  bool Start(const std::vector<std::string>& argv, bool pipes = true);

  // Its process id, also after it ended (-1 before it started).
  pid_t pid() const { return pid_; }
  // Whether it started and has not been waited for.
  bool running() const { return pid_ > 0 && !reaped_; }
  // Our end of its standard input (-1 without pipes or after CloseInput).
  int in() const { return in_; }
  // Our end of its standard output (-1 without pipes).
  int out() const { return out_; }

  // The next line of its standard output without the newline; empty at its end.
  std::string ReadLine();
  // Closes its standard input, which a program that reads it takes as the end.
  void CloseInput();
  // Sends a signal; false when it is not running.
  bool Signal(int sig);
  // Waits for it to end and returns its wait status (as waitpid reports it).
  int Wait();
  // The same, at most `limit`: false (and the program left running) when it did not end.
  bool WaitFor(std::chrono::milliseconds limit, int* wstatus);

 private:
  void CloseAll();

  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1;
  std::string pending_;  // read from out_ past the last line handed out
};

// Runs body in a forked copy of this test program and returns the copy's exit status: body's
// result, or minus the number of the signal that ended it. For checks that change the process
// itself (its user, its limits, its signal dispositions) and so must not run in the test's own
// process. Between fork and body only this thread exists in the copy.
int InChild(const std::function<int()>& body);

}  // namespace moxel::testing
