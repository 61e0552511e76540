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

// The loop's timer: the time of the next tick, unless paused. A period that is not positive
// never ticks.
struct Cycle::Timer {
  Duration period{};
  bool ticking = false;
  Clock::time_point next{};

  void Start(Duration p) {
    period = p;
    ticking = p > Duration::zero();
    if (ticking) next = Clock::now() + p;
  }
  bool Due() const { return ticking && Clock::now() >= next; }
  // Like a periodic timer, missed ticks are not made up: the next one stays in phase.
  void Advance() {
    auto now = Clock::now();
    while (next <= now) next += period;
  }
};

Error Cycle::Run(const Context& ctx, Work work) {
  uint32_t expected = 0;
  runexec_.compare_exchange_strong(expected, 1);
  // Wake the loop when the context ends. The callback may run at once, on this thread, so it is
  // registered before mu_ is taken.
  uint64_t token = ctx.OnDone([sync = sync_] {
    std::lock_guard lock(sync->mu);
    sync->cv.notify_all();
  });
  Error err = Loop(ctx, work);
  ctx.RemoveCallback(token);
  std::lock_guard lock(mu_);
  stopped_ = true;
  cv_.notify_all();
  return err;
}

Error Cycle::Loop(const Context& ctx, Work& work) {
  Timer timer;
  {
    std::lock_guard lock(mu_);
    timer.Start(interval_);
  }
  if (Error err = work(ctx)) return err;
  for (;;) {
    Wake wake = Next(ctx, timer);
    if (wake.end) return wake.err;
    Error err = wake.message ? Handle(ctx, work, timer, std::move(*wake.message)) : work(ctx);
    if (err) return err;
  }
}

Cycle::Wake Cycle::Next(const Context& ctx, Timer& timer) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) return {true, {}, {}};
    if (Error err = ctx.Err()) return {true, err, {}};
    // A message on offer goes before a tick that is due.
    if (control_) {
      Message m = std::move(*control_);
      control_.reset();
      ++taken_;
      cv_.notify_all();
      return {false, {}, std::move(m)};
    }
    if (timer.Due()) {
      timer.Advance();
      return {};
    }
    auto ready = [&] { return control_.has_value() || stopping_ || ctx.Done(); };
    if (timer.ticking) {
      cv_.wait_until(lock, timer.next, ready);
    } else {
      cv_.wait(lock, ready);
    }
  }
}

Error Cycle::Handle(const Context& ctx, Work& work, Timer& timer, Message m) {
  switch (m.kind) {
    case Message::kContinue:
      timer.Start(timer.period);
      break;
    case Message::kChangeInterval:
      timer.Start(m.interval);
      break;
    case Message::kPause:
      timer.ticking = false;
      break;
    case Message::kTrigger:
      if (Error err = work(ctx)) return err;
      if (m.done) {
        std::lock_guard lock(mu_);
        *m.done = true;
        cv_.notify_all();
      }
      break;
  }
  return {};
}

}  // namespace moxel::sync
