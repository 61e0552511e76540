#include "cli/auth_token.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "process/exec.h"

namespace moxel::cli {
namespace {

Error TooLong() {
  return Error::New("the authorization token on standard input is longer than %d bytes",
                    kMaxAuthTokenSize);
}

// The checks that a line read either way goes through.
Result<std::string> Checked(std::string text) {
  if (text.ends_with('\r')) text.pop_back();
  if (text.size() > kMaxAuthTokenSize) return Fail(TooLong());
  if (text.empty()) return Fail(Error::Msg("no authorization token on standard input"));
  return text;
}

// The terminal while the token is typed, as the signal handlers below need it: set before they
// are installed, read-only while they are.
int g_fd = -1;
termios g_saved;   // as the user had it
termios g_hidden;  // the same without echo

// Signals whose default effect would leave the terminal without echo: the ones that end the
// process (beside SIGINT and SIGTERM, which the runner turns into a cancelled context) and the
// ones that stop it.
constexpr int kTerminalSignals[] = {SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};

bool Foreground() { return ::tcgetpgrp(g_fd) == ::getpgrp(); }

void InstallHandler(int sig, void (*handler)(int), struct sigaction* old) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  for (int s : kTerminalSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, old);
}

// Puts the terminal back, lets the signal have its default effect at once, and, when that
// was a stop and the command goes on, hides the input again. Only async-signal-safe calls. A
// process in the background leaves the terminal to the foreground's owner.
void OnTerminalSignal(int sig) {
  int saved_errno = errno;
  if (Foreground()) ::tcsetattr(g_fd, TCSANOW, &g_saved);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
  ::raise(sig);
  // Continued after a stop (or the stop was discarded, as it is for an orphaned group).
  InstallHandler(sig, OnTerminalSignal, nullptr);
  if (Foreground()) ::tcsetattr(g_fd, TCSANOW, &g_hidden);
  errno = saved_errno;
}

// Echo off and the handlers in place for as long as it lives.
class HiddenInput {
 public:
  explicit HiddenInput(int fd) {
    g_fd = fd;
    if (::tcgetattr(fd, &g_saved) != 0) {
      err_ = Error::New("reading the authorization token: terminal settings: %s", strerror(errno));
      return;
    }
    g_hidden = g_saved;
    g_hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    for (size_t i = 0; i < std::size(kTerminalSignals); i++) {
      InstallHandler(kTerminalSignals[i], OnTerminalSignal, &old_[i]);
    }
    installed_ = true;
    if (::tcsetattr(fd, TCSANOW, &g_hidden) != 0) {
      err_ = Error::New("reading the authorization token: terminal settings: %s", strerror(errno));
    }
  }
  ~HiddenInput() {
    if (!installed_) return;
    ::tcsetattr(g_fd, TCSANOW, &g_saved);
    for (size_t i = 0; i < std::size(kTerminalSignals); i++) {
      ::sigaction(kTerminalSignals[i], &old_[i], nullptr);
    }
  }
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

  const Error& err() const { return err_; }

 private:
  Error err_;
  bool installed_ = false;
  struct sigaction old_[std::size(kTerminalSignals)];
};

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Result<std::string> ReadFromTerminal(const Context& ctx, int fd) {
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    return Fail(Error::New("reading the authorization token: eventfd: %s", strerror(errno)));
  }
  uint64_t token = ctx.OnDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake, &one, sizeof one);
  });
  std::string text;
  Error err;
  {
    // An interrupt or termination signal cancels ctx, which ends the reading; held, a second
    // one cannot end the process before the terminal has its echo back.
    process::SignalHold hold;
    HiddenInput hidden(fd);
    err = hidden.err();
    if (!err) WriteAll(STDERR_FILENO, "Authorization token (not shown): ");
    bool line = false;
    while (!err && !line) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        err = Error::New("reading the authorization token: %s", strerror(errno));
        break;
      }
      if (fds[1].revents != 0) {
        err = ctx.Err();
        break;
      }
      char buf[512];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        err = Error::Msg("reading the authorization token from standard input failed");
        break;
      }
      if (n == 0) break;  // Ctrl-D
      std::string_view got(buf, static_cast<size_t>(n));
      if (auto nl = got.find('\n'); nl != std::string_view::npos) {
        got = got.substr(0, nl);
        line = true;
      }
      text.append(got);
      if (text.size() > kMaxAuthTokenSize + 1) err = TooLong();
    }
    // What was typed was not echoed, Enter included.
    WriteAll(STDERR_FILENO, "\n");
  }
  ctx.RemoveCallback(token);
  ::close(wake);
  if (err) return Fail(err);
  return Checked(std::move(text));
}

}  // namespace

Result<std::string> ReadAuthToken(std::string_view arg, std::istream& in) {
  if (arg != "-") return std::string(arg);
  // Only the first line is read, so that a token typed at a terminal ends with Enter.
  std::string text;
  for (int c = in.get(); c != std::char_traits<char>::eof() && c != '\n'; c = in.get()) {
    if (text.size() > kMaxAuthTokenSize) return Fail(TooLong());
    text.push_back(static_cast<char>(c));
  }
  if (in.bad()) {
    return Fail(Error::Msg("reading the authorization token from standard input failed"));
  }
  return Checked(std::move(text));
}

Result<std::string> ReadAuthToken(const Context& ctx, std::string_view arg, std::istream& in,
                                  int fd) {
  if (arg == "-" && ::isatty(fd) == 1) return ReadFromTerminal(ctx, fd);
  return ReadAuthToken(arg, in);
}

}  // namespace moxel::cli
