#include "sync/cycle.h"

#include <chrono>
#include <utility>

namespace moxel::sync {

using Clock = std::chrono::steady_clock;

void Cycle::SetInterval(Duration interval) {
  std::lock_guard lock(mu_);
  interval_ = interval;
}

bool Cycle::Send(Message m) {
  std::unique_lock lock(mu_);
  // One message at a time, like an unbuffered queue with several senders.
  cv_.wait(lock, [&] { return !control_ || stopped_ || closed_; });
  if (stopped_ || closed_) return false;
  control_ = std::move(m);
  uint64_t seq = ++offered_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return taken_ >= seq || stopped_; });
  if (taken_ >= seq) return true;
  control_.reset();  // the loop ended without taking it
  cv_.notify_all();
  return false;
}

void Cycle::ChangeInterval(Duration d) { Send({Message::kChangeInterval, d, nullptr}); }
void Cycle::Pause() { Send({Message::kPause, {}, nullptr}); }
void Cycle::Restart() { Send({Message::kContinue, {}, nullptr}); }
void Cycle::Trigger() { Send({Message::kTrigger, {}, nullptr}); }

void Cycle::TriggerWait() {
  auto done = std::make_shared<bool>(false);
  if (!Send({Message::kTrigger, {}, done})) return;
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return *done || stopped_; });
}

void Cycle::Stop() {
  uint32_t expected = 0;
  if (stopsent_.compare_exchange_strong(expected, 1)) {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (runexec_.load() != 0) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stopped_; });
  }
}

void Cycle::Close() {
  Stop();
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

void Cycle::Start(const Context& ctx, Group& group, Work work) {
  runexec_.store(1);
  group.Go([this, ctx, work = std::move(work)]() mutable { return Run(ctx, std::move(work)); });
}

Error Cycle::Run(const Context& ctx, Work work) {
  uint32_t expected = 0;
  runexec_.compare_exchange_strong(expected, 1);

  // Wake the loop when the context ends. The callback may run at once, on this thread, so it is
  // registered before mu_ is taken.
  uint64_t token = ctx.OnDone([sync = sync_] {
    std::lock_guard lock(sync->mu);
    sync->cv.notify_all();
  });
  auto finish = [&](Error err) {
    ctx.RemoveCallback(token);
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
    return err;
  };

  Duration current;
  {
    std::lock_guard lock(mu_);
    current = interval_;
  }
  // The timer: the time of the next tick, unless paused. A period that is not positive never
  // ticks.
  bool ticking = false;
  Clock::time_point next{};
  auto start_timer = [&](Duration period) {
    ticking = period > Duration::zero();
    if (ticking) next = Clock::now() + period;
  };
  start_timer(current);

  if (Error err = work(ctx)) return finish(err);

  for (;;) {
    std::unique_lock lock(mu_);
    if (stopping_) {
      lock.unlock();
      return finish({});
    }
    if (Error err = ctx.Err()) {
      lock.unlock();
      return finish(err);
    }
    auto ready = [&] { return control_.has_value() || stopping_ || ctx.Done(); };
    if (ticking) {
      cv_.wait_until(lock, next, ready);
    } else {
      cv_.wait(lock, ready);
    }
    if (stopping_) {
      lock.unlock();
      return finish({});
    }
    if (Error err = ctx.Err()) {
      lock.unlock();
      return finish(err);
    }
    if (!control_ && ticking && Clock::now() >= next) {
      // A tick. Like a periodic timer, missed ticks are not made up: the next one stays in phase.
      auto now = Clock::now();
      while (next <= now) next += current;
      lock.unlock();
      if (Error err = work(ctx)) return finish(err);
      continue;
    }
    if (!control_) continue;  // spurious wake-up
    Message m = std::move(*control_);
    control_.reset();
    ++taken_;
    cv_.notify_all();
    lock.unlock();
    switch (m.kind) {
      case Message::kContinue:
        start_timer(current);
        break;
      case Message::kChangeInterval:
        start_timer(m.interval);
        current = m.interval;
        break;
      case Message::kPause:
        ticking = false;
        break;
      case Message::kTrigger:
        if (Error err = work(ctx)) return finish(err);
        if (m.done) {
          std::lock_guard l(mu_);
          *m.done = true;
          cv_.notify_all();
        }
        break;
    }
  }
}

}  // namespace moxel::sync
