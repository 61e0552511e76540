/*
 * Runs other programs for tests and turns their wait statuses into plain results. RunProgram,
 * StartProgram and Child::Start each build a list of file actions for the standard streams and
 * hand it to SpawnWith, while RunShell goes through system or popen and InChild forks. A started
 * program stays a zombie until waitpid reaps it, so a pid from StartProgram needs WaitProgram, and
 * Child keeps a reaped flag so that its pid is neither signalled nor waited for afterwards.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "support/wait.h"

extern char** environ;

namespace moxel::testing {
namespace {

// Everything written to a memory file, from its start.
std::string Drain(int fd) {
  std::string out;
  // The program wrote through a duplicate of this descriptor, which shares its file offset, so the
  // offset stands at the end until it is rewound.
  if (fd < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Exit code 3 gives 3; death by SIGKILL gives -1, as does the -1 that system or pclose returns on
// failure.
int StatusOf(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

}  // namespace

pid_t SpawnWith(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                posix_spawn_file_actions_t& actions, bool search_path) {
  if (argv.empty()) return -1;
  std::vector<char*> a, e;
  // The arrays borrow the strings' own storage, so argv and env must stay unchanged until the
  // spawn call returns.
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  if (env != nullptr) {
    for (const auto& s : *env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
  }
  // A null env inherits the test's environment, while an empty vector leaves just the terminating
  // null and so gives the program no variables.
  char** envp = env != nullptr ? e.data() : environ;
  // The program starts with no signal blocked, as from a shell, even when this process has
  // some blocked (the runner's signal watch blocks the ones it watches).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  // These calls return the error number instead of setting errno, and pid counts only when that
  // number is 0.
  int rc = search_path ? posix_spawnp(&pid, a[0], &actions, &attr, a.data(), envp)
                       : posix_spawn(&pid, a[0], &actions, &attr, a.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

Outcome RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& dir, const std::string& input,
                   std::atomic<pid_t>* started) {
  Outcome o;
  if (argv.empty()) return o;
  // Memory files rather than pipes: nothing needs draining while the program runs, so a
  // program that fills one stream while the test waits cannot stall.
  int out = ::memfd_create("stdout", MFD_CLOEXEC);
  // Close-on-exec keeps the original descriptors out of the program; the copies that dup2 makes on
  // 1 and 2 lose the flag and survive.
  int err = ::memfd_create("stderr", MFD_CLOEXEC);
  if (out < 0 || err < 0) {
    std::perror("memfd_create");
    std::abort();
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int in = -1;
  if (input.empty()) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  } else {
    in = ::memfd_create("stdin", MFD_CLOEXEC);
    if (in < 0 || ::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size()) ||
        ::lseek(in, 0, SEEK_SET) < 0) {
      std::perror("stdin");
      std::abort();
    }
    posix_spawn_file_actions_adddup2(&fa, in, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  pid_t pid = SpawnWith(argv, &env, fa, false);
  if (in >= 0) ::close(in);
  if (pid > 0) {
    // Stored before the blocking wait, so another thread can signal the program while this one is
    // stuck in waitpid.
    if (started != nullptr) started->store(pid);
    int wstatus = 0;
    // Without the retry, an interrupted wait would leave wstatus at 0, which reads as a successful
    // exit.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    o.status = StatusOf(wstatus);
  }
  o.out = Drain(out);
  o.err = Drain(err);
  ::close(out);
  ::close(err);
  return o;
}

Outcome RunCapturing(const std::filesystem::path& dir, const std::string& cmd) {
  std::vector<std::string> env;
  for (char** v = environ; *v != nullptr; ++v) env.emplace_back(*v);
  return RunProgram({"/bin/sh", "-c", cmd}, env, dir);
}

int RunShell(const std::string& cmd, std::string* out) {
  if (out == nullptr) return StatusOf(std::system(cmd.c_str()));
  out->clear();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  return StatusOf(::pclose(p));
}

std::string Shell(const std::string& cmd) {
  std::string out;
  RunShell(cmd, &out);
  return out;
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  // A quote cannot be escaped inside single quotes, so each one closes the word, adds \' and
  // reopens it: a'b becomes 'a'\''b'. An empty string becomes ''.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {

void AddStream(posix_spawn_file_actions_t& fa, int target, const Stream& s) {
  if (!s.file.empty()) {
    posix_spawn_file_actions_addopen(&fa, target, s.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  } else if (s.fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, s.fd, target);
  } else {
    posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
  }
}

}  // namespace

pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& dir, const Stream& out, const Stream& err) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  AddStream(fa, 1, out);
  // File actions run in order, so a Stream with descriptor 1 here means the program's new standard
  // output, not the test's.
  AddStream(fa, 2, err);
  // Added last, so a relative stream file is opened from the test's directory, but a relative
  // argv[0] is resolved from dir.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  return SpawnWith(argv, &env, fa, false);
}

int WaitProgram(pid_t pid, std::chrono::milliseconds timeout) {
  // A pid of -1 would make waitpid take any child and kill signal every process it may.
  if (pid <= 0) return -2;
  int wstatus = 0;
  bool ended = WaitUntil([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; }, timeout,
                         std::chrono::milliseconds(10));
  if (!ended) {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait is short; it keeps the killed program from staying a
    // zombie.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return -2;
  }
  return StatusOf(wstatus);
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& set) {
  std::vector<std::string> env = set;
  for (char** v = environ; *v != nullptr; ++v) {
    std::string_view item(*v);
    std::string_view name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& s : set) {
      // Whole names are compared, so setting A=1 replaces A=0 but keeps AB=2.
      if (std::string_view(s).substr(0, s.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(item);
  }
  return env;
}

}  // namespace moxel::testing

namespace moxel::testing {

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  CloseAll();
}

bool Child::Start(const std::vector<std::string>& argv, bool pipes) {
  if (argv.empty() || running()) return false;
  int to[2] = {-1, -1}, from[2] = {-1, -1};
  // Close-on-exec matters for the test's ends: a program that inherited the write end of its own
  // input would never see it end.
  if (pipes && (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0)) {
    std::perror("pipe2");
    std::abort();
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipes) {
    posix_spawn_file_actions_adddup2(&fa, to[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  pid_t pid = SpawnWith(argv, nullptr, fa, true);
  // The test must drop its copy of the program's ends, or ReadLine would wait forever for an end
  // of output that its own from[1] holds off.
  if (pipes) {
    ::close(to[0]);
    ::close(from[1]);
    in_ = to[1];
    out_ = from[0];
  }
  pending_.clear();
  if (pid < 0) {
    CloseAll();
    return false;
  }
  pid_ = pid;
  reaped_ = false;
  return true;
}

// If one read brings "a\nb", this call returns "a" and keeps "b", which the next call returns once
// the output ends. A blank line also comes back empty, just like the end of output.
std::string Child::ReadLine() {
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    char buf[4096];
    ssize_t n = out_ < 0 ? 0 : ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::exchange(pending_, {});
    pending_.append(buf, static_cast<size_t>(n));
  }
}

void Child::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Once reaped, the pid may belong to an unrelated process, hence the check first.
bool Child::Signal(int sig) { return running() && ::kill(pid_, sig) == 0; }

int Child::Wait() {
  // A program that reads its input to the end would otherwise never exit. out_ stays open for
  // reading what is left, but nothing is read here, so a program blocked on a full output pipe
  // keeps this waiting.
  CloseInput();
  int wstatus = 0;
  if (!running()) return wstatus;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return wstatus;
}

bool Child::WaitFor(std::chrono::milliseconds limit, int* wstatus) {
  if (!running()) return false;
  int status = 0;
  // Unlike Wait, this leaves the input open, so a program waiting for its end runs into the limit
  // unless CloseInput came first.
  bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit,
                         std::chrono::milliseconds(10));
  if (!ended) return false;
  reaped_ = true;
  if (wstatus != nullptr) *wstatus = status;
  return true;
}

void Child::CloseAll() {
  CloseInput();
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

int InChild(const std::function<int()>& body) {
  std::fflush(nullptr);  // what the test buffered is written once, not once per copy
  pid_t pid = ::fork();
  // _Exit skips the atexit handlers and static destructors copied from the test. The result passes
  // through 8 bits, so 256 arrives as 0.
  if (pid == 0) std::_Exit(body());
  if (pid < 0) return -1;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
}

}  // namespace moxel::testing
