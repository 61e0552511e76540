#include "process/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "log/logger.h"
#include "process/exec.h"
#include "sync/thread.h"

namespace moxel::process {
namespace {

// The watched signals are blocked in the thread that starts the watch, and so in every thread
// started after it; they wait, pending, until the dispatcher thread reads them from a signalfd.
// No handler runs for them, so no thread is ever interrupted, and a thread that sleeps in a call
// a handler cannot wake (a sanitizer runtime delays handlers until its thread leaves such a
// call) holds nothing up. A thread started before the watch still has the signals unblocked: a
// handler installed while someone listens hands them over through a pipe, the only
// async-signal-safe way out of a handler.
struct Watch {
  std::mutex mu;
  std::map<flags::Command*, Context> contexts;  // the context lock
  std::vector<std::function<void(int)>> subscribers;
  int pipe_fds[2] = {-1, -1};
  int signal_fd = -1;
  bool started = false;
  bool hangups = false;  // SIGHUP is watched too
  int holds = 0;         // live SignalHolds of Keep::kAll
  int first_holds = 0;   // live SignalHolds of Keep::kFirst
  int kept = 0;          // the first signal, kept by a kFirst hold
  int pending = 0;       // a signal that would have ended the process during a kAll hold
  // The live SignalInbox's signals, and those of them that came and wait for Next.
  std::set<int> taken;
  std::deque<int> inbox;
  std::condition_variable arrived;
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

sigset_t Watched(const Watch& w) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (w.hangups) sigaddset(&set, SIGHUP);
  return set;
}

void SetDisposition(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(signo, &sa, nullptr);
}

void SetDisposition(void (*handler)(int)) {
  SetDisposition(SIGINT, handler);
  SetDisposition(SIGTERM, handler);
}

// Lets `signo` have the effect of its disposition at once, in the calling thread.
void Deliver(int signo) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signo);
  sigset_t old;
  pthread_sigmask(SIG_UNBLOCK, &one, &old);
  ::raise(signo);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The platform's default treatment of a stop signal: the end of the process.
void EndBy(int signo) {
  SetDisposition(SIG_DFL);
  Deliver(signo);
}

// Whether someone still keeps SIGINT and SIGTERM from ending the process. Under the lock.
bool Listened(const Watch& w) {
  return !w.subscribers.empty() || w.holds > 0 || w.first_holds > 0 || w.taken.contains(SIGINT) ||
         w.taken.contains(SIGTERM);
}

// What a signal does, decided under the context lock and done outside it.
struct Effect {
  int signo = 0;
  std::vector<std::function<void(int)>> subscribers;
  bool kept = false;
  bool end_now = false;
  bool pass_on = false;

  void Do() {
    if (kept) {
      log::L().Info(
          Format("Got a signal from the OS: %q; finishing the call in progress first "
                 "(another signal stops at once)",
                 SignalName(signo)));
    }
    for (auto& s : subscribers) s(signo);
    if (pass_on) Deliver(signo);
    if (end_now) EndBy(signo);
  }
};

// Called under the context lock.
Effect Handle(Watch& w, int signo) {
  Effect e;
  e.signo = signo;
  if (w.taken.contains(signo)) {
    if (std::find(w.inbox.begin(), w.inbox.end(), signo) == w.inbox.end()) {
      w.inbox.push_back(signo);
      w.arrived.notify_all();
    }
    return e;
  }
  if (signo != SIGINT && signo != SIGTERM) {
    e.pass_on = true;
    return e;
  }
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

void Arrived(Watch& w, int signo) {
  Effect e;
  {
    std::lock_guard lock(w.mu);
    e = Handle(w, signo);
  }
  e.Do();
}

void Dispatch() {
  Watch& w = W();
  while (true) {
    pollfd fds[2] = {{w.signal_fd, POLLIN, 0}, {w.pipe_fds[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      ssize_t n = ::read(w.signal_fd, &info, sizeof info);
      if (n == sizeof info) {
        Arrived(w, static_cast<int>(info.ssi_signo));
      } else if (n >= 0 || (errno != EINTR && errno != EAGAIN)) {
        return;
      }
    }
    if (fds[1].revents != 0) {
      unsigned char b;
      ssize_t n = ::read(w.pipe_fds[0], &b, 1);
      if (n == 1) {
        Arrived(w, b);
      } else if (n == 0 || errno != EINTR) {
        return;
      }
    }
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

void CloseFds(Watch& w) {
  for (int* fd : {&w.pipe_fds[0], &w.pipe_fds[1], &w.signal_fd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Called under the context lock.
Error StartDispatcher(Watch& w) {
  if (w.started) return {};
  sigset_t set = Watched(w);
  if (::pipe2(w.pipe_fds, O_CLOEXEC) != 0) {
    return Error::New("unable to start signal watcher: %s", std::strerror(errno));
  }
  w.signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (w.signal_fd < 0) {
    Error err = Error::New("unable to start signal watcher: %s", std::strerror(errno));
    CloseFds(w);
    return err;
  }
  // Blocked before the dispatcher starts, so that it and every later thread have them blocked.
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto dispatcher = sync::StartThread("signal watcher", Dispatch);
  if (!dispatcher) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    CloseFds(w);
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

void WatchHangups() {
  Watch& w = W();
  std::lock_guard lock(w.mu);
  if (w.hangups) return;
  w.hangups = true;
  sigset_t set = Watched(w);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (w.started) ::signalfd(w.signal_fd, &set, SFD_CLOEXEC | SFD_NONBLOCK);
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
      if (!Listened(w)) SetDisposition(SIG_DFL);
      std::swap(pending, w.pending);
    }
  }
  e.Do();
  if (pending != 0) {
    log::L().Sync();
    EndBy(pending);
  }
}

SignalInbox::SignalInbox() = default;

SignalInbox::~SignalInbox() {
  Watch& w = W();
  std::lock_guard lock(w.mu);
  if (w.taken.contains(SIGHUP)) SetDisposition(SIGHUP, SIG_DFL);
  w.taken.clear();
  w.inbox.clear();
  if (!Listened(w)) SetDisposition(SIG_DFL);
}

Error SignalInbox::Take(std::initializer_list<int> signals) {
  Watch& w = W();
  std::lock_guard lock(w.mu);
  for (int signo : signals) {
    if (signo != SIGINT && signo != SIGTERM && !(signo == SIGHUP && w.hangups)) {
      return Error::New("signal %d is not watched", signo);
    }
  }
  if (Error err = StartDispatcher(w)) return err;
  for (int signo : signals) {
    w.taken.insert(signo);
    SetDisposition(signo, OnSignal);
  }
  return {};
}

int SignalInbox::Next() {
  Watch& w = W();
  std::unique_lock lock(w.mu);
  w.arrived.wait(lock, [&w] { return !w.inbox.empty(); });
  int signo = w.inbox.front();
  w.inbox.pop_front();
  return signo;
}

const char* SignalName(int signo) {
  switch (signo) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal";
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
