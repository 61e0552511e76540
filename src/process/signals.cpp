#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "log/logger.h"
#include "process/exec.h"
#include "process/signals.h"

namespace moxel::process {
namespace {

// Signals reach a pipe from the handler (the only async-signal-safe way out), and one
// dispatcher thread hands each to the subscribers of that moment.
struct Watch {
  std::mutex mu;
  std::map<flags::Command*, Context> contexts;  // the context lock
  std::vector<std::function<void(int)>> subscribers;
  int pipe_fds[2] = {-1, -1};
  bool started = false;
};

Watch& W() {
  static Watch* w = new Watch();
  return *w;
}

void OnSignal(int signo) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(W().pipe_fds[1], &b, 1);
  errno = saved;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
  }
}

void SetDisposition(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void Dispatch() {
  Watch& w = W();
  while (true) {
    unsigned char b;
    ssize_t n = ::read(w.pipe_fds[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::vector<std::function<void(int)>> subs;
    {
      std::lock_guard lock(w.mu);
      subs.swap(w.subscribers);
      // Nobody listens any more: the next signal gets the default treatment.
      SetDisposition(SIG_DFL);
    }
    for (auto& s : subs) s(b);
  }
}

}  // namespace

void SetRunContext(flags::Command& cmd, const Context* ctx) {
  Watch& w = W();
  std::lock_guard lock(w.mu);
  if (ctx != nullptr) {
    w.contexts.insert_or_assign(&cmd, *ctx);
  } else {
    w.contexts.erase(&cmd);
  }
}

Context Ctx(flags::Command& cmd) {
  Watch& w = W();
  std::lock_guard lock(w.mu);
  auto it = w.contexts.find(&cmd);
  Context parent = it != w.contexts.end() ? it->second : Context::Background();
  auto [ctx, cancel] = WithCancel(parent);
  if (!w.started) {
    if (::pipe2(w.pipe_fds, O_CLOEXEC) == 0) {
      std::thread(Dispatch).detach();
      w.started = true;
    }
  }
  if (w.started) {
    w.subscribers.push_back([cancel = cancel](int signo) {
      log::L().Info(Format("Got a signal from the OS: %q", SignalName(signo)));
      cancel();
    });
    SetDisposition(OnSignal);
  }
  return ctx;
}

}  // namespace moxel::process
