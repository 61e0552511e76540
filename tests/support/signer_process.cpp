/*
 * Runs the service as a child whose standard output is a pipe, and learns from the first line
 * there which address it got. Spawn leaves the child in pid and the pipe's read end in out_fd;
 * Listening uses up out_fd and fills addr, so it needs a successful Spawn before it. Stop ends and
 * reaps the child.
 */
#include "support/signer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "support/process.h"

namespace moxel::testing {

SignerProcess::~SignerProcess() {
  Stop();
  if (out_fd >= 0) ::close(out_fd);
}

std::string SignerProcess::Start(const std::string& bin, const std::filesystem::path& dir,
                                 const std::filesystem::path& tokens,
                                 const std::vector<std::string>& prefix,
                                 const std::filesystem::path& log) {
  std::string err = Spawn(bin, dir, tokens, prefix, log);
  return err.empty() ? Listening() : err;
}

std::string SignerProcess::Spawn(const std::string& bin, const std::filesystem::path& dir,
                                 const std::filesystem::path& tokens,
                                 const std::vector<std::string>& prefix,
                                 const std::filesystem::path& log) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  if (!log.empty()) {
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  std::vector<std::string> argv = prefix;
  for (std::string a :
       {bin, std::string("serve"), std::string("--dir"), dir.string(), std::string("--addr"),
        std::string("127.0.0.1:0"), std::string("--tokens"), tokens.string()}) {
    argv.push_back(a);
  }
  // The parent's write end is closed right after the start: left open, it would keep Listening
  // from seeing end of file when the child dies early.
  pid = SpawnWith(argv, nullptr, fa, true);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    pid = -1;
    return "cannot start " + argv[0];
  }
  out_fd = out[0];
  return {};
}

std::string SignerProcess::Listening() {
  // fclose closes the descriptor, so out_fd gives it up here and the destructor does not close it
  // again.
  FILE* f = ::fdopen(std::exchange(out_fd, -1), "r");
  char line[256] = {0};
  bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return "the service ended before it listened";
  std::string s(line);
  if (!s.starts_with("listening on ")) return "unexpected first line: " + s;
  addr = s.substr(13, s.size() - 14);
  return {};
}

bool SignerProcess::Alive() {
  int status;
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

void SignerProcess::Stop() {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  // A second Stop, such as the destructor's, then does nothing.
  pid = -1;
}

}  // namespace moxel::testing
