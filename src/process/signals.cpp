#include "process/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "log/logger.h"
#include "process/exec.h"
#include "sync/thread.h"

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
  int holds = 0;        // live SignalHolds of Keep::kAll
  int first_holds = 0;  // live SignalHolds of Keep::kFirst
  int kept = 0;         // the first signal, kept by a kFirst hold
  int pending = 0;      // a signal that would have ended the process during a kAll hold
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

// What a signal does, decided under the context lock and done outside it.
struct Effect {
  int signo = 0;
  std::vector<std::function<void(int)>> subscribers;
  bool kept = false;
  bool end_now = false;

  void Do() {
    if (kept) {
      log::L().Info(
          Format("Got a signal from the OS: %q; finishing the call in progress first "
                 "(another signal stops at once)",
                 SignalName(signo)));
    }
    for (auto& s : subscribers) s(signo);
    if (end_now) ::raise(signo);
  }
};

// Called under the context lock.
Effect Handle(Watch& w, int signo) {
  Effect e;
  e.signo = signo;
  if (w.first_holds > 0 && w.holds == 0) {
    if (w.kept == 0) {
      w.kept = signo;
      e.kept = true;
    } else {
      SetDisposition(SIG_DFL);
      e.end_now = true;
    }
    return e;
  }
  e.subscribers.swap(w.subscribers);
  if (e.subscribers.empty() && w.holds > 0 && w.pending == 0) w.pending = signo;
  // Nobody listens any more: the next signal gets the default treatment, unless a hold keeps
  // it for later. A signal that found neither came in as the last hold ended.
  if (w.holds == 0 && w.first_holds == 0) {
    SetDisposition(SIG_DFL);
    e.end_now = e.subscribers.empty();
  }
  return e;
}

void Dispatch() {
  Watch& w = W();
  while (true) {
    unsigned char b;
    ssize_t n = ::read(w.pipe_fds[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    Effect e;
    {
      std::lock_guard lock(w.mu);
      e = Handle(w, b);
    }
    e.Do();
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

namespace {

// Called under the context lock.
Error StartDispatcher(Watch& w) {
  if (w.started) return {};
  if (::pipe2(w.pipe_fds, O_CLOEXEC) != 0) {
    return Error::New("unable to start signal watcher: %s", std::strerror(errno));
  }
  auto dispatcher = sync::StartThread("signal watcher", Dispatch);
  if (!dispatcher) {
    ::close(w.pipe_fds[0]);
    ::close(w.pipe_fds[1]);
    w.pipe_fds[0] = w.pipe_fds[1] = -1;
    return dispatcher.error();
  }
  dispatcher->detach();
  w.started = true;
  return {};
}

}  // namespace

Error StartSignalWatch() {
  Watch& w = W();
  std::lock_guard lock(w.mu);
  return StartDispatcher(w);
}

SignalHold::SignalHold(Keep keep) : keep_(keep) {
  Watch& w = W();
  std::lock_guard lock(w.mu);
  // Without the watch (the runner starts it before any handler) signals keep their default.
  (void)StartDispatcher(w);
  if (!w.started) return;
  ++(keep_ == Keep::kAll ? w.holds : w.first_holds);
  SetDisposition(OnSignal);
}

SignalHold::~SignalHold() {
  Watch& w = W();
  Effect e;
  int pending = 0;
  {
    std::lock_guard lock(w.mu);
    if (!w.started) return;
    if (keep_ == Keep::kFirst) {
      if (--w.first_holds > 0) return;
      // The kept signal now has the effect it would have had without the hold.
      if (int kept = std::exchange(w.kept, 0)) e = Handle(w, kept);
    } else if (--w.holds > 0) {
      return;
    }
    if (w.holds == 0 && w.first_holds == 0) {
      if (w.subscribers.empty()) SetDisposition(SIG_DFL);
      std::swap(pending, w.pending);
    }
  }
  e.Do();
  if (pending != 0) {
    log::L().Sync();
    SetDisposition(SIG_DFL);
    ::raise(pending);
  }
}

Context Ctx(flags::Command& cmd) {
  Watch& w = W();
  std::lock_guard lock(w.mu);
  auto it = w.contexts.find(&cmd);
  Context parent = it != w.contexts.end() ? it->second : Context::Background();
  auto [ctx, cancel] = WithCancel(parent);
  (void)StartDispatcher(w);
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
