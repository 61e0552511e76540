/*
 * Forks a program onto a pseudo-terminal and plays its user from the master side. Output reaches
 * screen_ only through Drain, which WaitFor and Wait call while they poll, so Screen shows nothing
 * new between those calls. Type writes to the same side; Echo reads the settings through the slave
 * side, kept open here for that.
 */
#include "support/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "support/wait.h"

namespace moxel::testing {

OnTerminal::OnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  if (argv.empty() || ::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
  ::fcntl(master_, F_SETFL, O_NONBLOCK);
  // Built before the fork, because the child must not allocate; the pointers borrow the strings of
  // argv and env.
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  // fork rather than posix_spawn: the child must take the terminal as its controlling one.
  pid_ = ::fork();
  // setsid has to come before TIOCSCTTY: only a session leader can take a controlling terminal.
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. A quit leaves no core file behind.
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setsid();
    ::ioctl(slave_, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; fd++) ::dup2(slave_, fd);
    ::close(master_);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
}

OnTerminal::~OnTerminal() {
  // Once Wait has reaped the child, its pid may belong to another process, so it is not signalled.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

bool OnTerminal::WaitFor(const std::string& text, std::chrono::seconds limit) {
  return WaitUntil(
      [&] {
        if (screen_.find(text) != std::string::npos) return true;
        Drain(100);
        return false;
      },
      limit, std::chrono::milliseconds(0));
}

bool OnTerminal::Type(const std::string& keys) {
  return ::write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

bool OnTerminal::Echo() const {
  termios t{};
  ::tcgetattr(slave_, &t);
  return (t.c_lflag & ECHO) != 0;
}

int OnTerminal::Wait(std::chrono::seconds limit) {
  int status = 0;
  bool ended = WaitUntil(
      [&] {
        if (::waitpid(pid_, &status, WNOHANG) != 0) return true;
        Drain(100);
        return false;
      },
      limit, std::chrono::milliseconds(0));
  if (!ended) return -1;
  exited_ = true;
  // The program's last output may still be in the terminal when it has ended; this picks it up
  // without waiting.
  Drain(0);
  return status;
}

void OnTerminal::Drain(int wait_ms) {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(master_, buf, sizeof buf)) > 0) screen_.append(buf, static_cast<size_t>(n));
}

}  // namespace moxel::testing
