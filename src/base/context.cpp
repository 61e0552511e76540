#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace moxel {

// The shared state of one context. `err` is set once; afterwards callbacks and children are
// released. Children are held weakly so that a finished child does not outlive its work; a
// child holds its parent, so that a context whose own handle is gone still passes its parent's
// end, and its own cancel function, on to the children made from it.
struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_token = 1;
  // The callback that Finish is running now (0: none) and the thread running it: RemoveCallback
  // of that token waits on `cv` until it has returned, unless called from that very callback.
  uint64_t running = 0;
  std::thread::id runner;
  std::vector<std::weak_ptr<State>> children;
  std::shared_ptr<State> parent;
  bool timer_started = false;
};

namespace {

void Finish(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::vector<std::weak_ptr<Context::State>> children;
  {
    std::unique_lock lock(s->mu);
    if (s->err) return;
    s->err = err;
    children.swap(s->children);
    s->cv.notify_all();
    // Once err is set no callback is added, so the map only shrinks. Each callback runs without
    // the lock (it may call back into this context) but is marked as running, so that
    // RemoveCallback cannot return while it is at work on what its registrant owns.
    while (!s->callbacks.empty()) {
      auto node = s->callbacks.extract(s->callbacks.begin());
      s->running = node.key();
      s->runner = std::this_thread::get_id();
      lock.unlock();
      node.mapped()();
      lock.lock();
      s->running = 0;
      s->runner = {};
      s->cv.notify_all();
    }
  }
  s->cv.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) Finish(c, err);
  }
}

// Checks the deadline; the lock must not be held.
void CheckDeadline(const std::shared_ptr<Context::State>& s) {
  bool expired = false;
  {
    std::lock_guard lock(s->mu);
    expired = !s->err && s->deadline && Context::Clock::now() >= *s->deadline;
  }
  if (expired) Finish(s, ErrDeadlineExceeded.Msg(""));
}

void StartTimer(const std::shared_ptr<Context::State>& s) {
  // Caller holds s->mu and has checked that a deadline exists and no timer runs yet.
  s->timer_started = true;
  std::weak_ptr<Context::State> weak = s;
  auto deadline = *s->deadline;
  // Without a thread to be had (a task limit), the deadline is still seen by every Err() and a
  // later OnDone tries again; callbacks then run late rather than the process ending.
  try {
    std::thread([weak, deadline] {
      for (;;) {
        auto s = weak.lock();
        if (!s) return;
        std::unique_lock lock(s->mu);
        if (s->err) return;
        if (Context::Clock::now() >= deadline) break;
        // Wake at least once a second so an abandoned context's timer ends soon.
        s->cv.wait_until(lock, std::min(deadline, Context::Clock::now() + std::chrono::seconds(1)));
      }
      if (auto s = weak.lock()) CheckDeadline(s);
    }).detach();
  } catch (const std::system_error&) {
    s->timer_started = false;
  }
}

}  // namespace

bool IsContextError(const Error& err) {
  return Is(err, ErrCanceled) || Is(err, ErrDeadlineExceeded);
}

Context Context::Background() {
  static const std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

Error Context::Err() const {
  CheckDeadline(state_);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Error Context::Wait(Clock::duration d) const {
  auto until = Clock::now() + d;
  {
    std::unique_lock lock(state_->mu);
    if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
    state_->cv.wait_until(lock, until, [&] { return !state_->err.ok(); });
  }
  return Err();
}

uint64_t Context::OnDone(std::function<void()> f) const {
  CheckDeadline(state_);
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t token = state_->next_token++;
      state_->callbacks.emplace(token, std::move(f));
      if (state_->deadline && !state_->timer_started) StartTimer(state_);
      return token;
    }
  }
  f();
  return 0;
}

void Context::RemoveCallback(uint64_t token) const {
  std::unique_lock lock(state_->mu);
  state_->callbacks.erase(token);
  if (token == 0 || state_->runner == std::this_thread::get_id()) return;
  state_->cv.wait(lock, [&] { return state_->running != token; });
}

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline) {
  auto child = std::make_shared<Context::State>();
  const auto& p = parent.state_;
  Error parent_err = parent.Err();
  {
    std::lock_guard lock(p->mu);
    child->deadline = p->deadline;
    if (deadline != Context::Clock::time_point::max() &&
        (!child->deadline || deadline < *child->deadline)) {
      child->deadline = deadline;
    }
    child->parent = p;
    if (!p->err) {
      // Drop registrations of children that are gone, so a long-lived parent does not grow.
      std::erase_if(p->children,
                    [](const std::weak_ptr<Context::State>& w) { return w.expired(); });
      p->children.push_back(child);
    }
  }
  if (parent_err) Finish(child, parent_err);
  std::weak_ptr<Context::State> weak = child;
  auto cancel = [weak] {
    if (auto s = weak.lock()) Finish(s, ErrCanceled.Msg(""));
  };
  return {Context(child), cancel};
}

std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

}  // namespace moxel
