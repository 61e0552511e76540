// Context: cancellation and deadlines for long or networked operations.
//
// A Context is a cheap handle to shared state; copies see the same cancellation. Every
// operation that may block takes a `const Context&` and returns ErrCanceled or
// ErrDeadlineExceeded once the context is done. Children made with WithCancel, WithDeadline or
// WithTimeout are done when their parent is done (a child's deadline is never later than its
// parent's). All members are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace moxel {

// "context canceled" and "context deadline exceeded": the errors of a done context.
inline constexpr ErrorClass ErrCanceled{"context canceled"};
inline constexpr ErrorClass ErrDeadlineExceeded{"context deadline exceeded"};

// True for either of the two errors above, looking through wrappers.
bool IsContextError(const Error& err);

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done.
  static Context Background();

  // Ok while the context is live; afterwards the error that ended it, and always the same one.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  // The deadline, if any.
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (never negative), if there is a deadline.
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context is done or `d` has passed. Returns Err(): ok after a plain
  // time-out.
  Error Wait(Clock::duration d) const;

  // Runs f once when the context becomes done, on the thread that ends it (the canceller, or a
  // timer thread for deadlines); at once if it is already done. Returns a token that removes f
  // with RemoveCallback. f must not block.
  uint64_t OnDone(std::function<void()> f) const;
  // Removes f; once this returns, f is not running and never will, so the caller may free what
  // f touches. When f has already begun on another thread, waits for it to return (so never
  // call this while holding a lock that f takes); from within f itself it returns at once.
  void RemoveCallback(uint64_t token) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                 Clock::time_point deadline);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// A child context and the function that cancels it (idempotent, safe from any thread). Call the
// function when the work is over, to release the child's registration with its parent.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                       Context::Clock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                      Context::Clock::duration timeout);

}  // namespace moxel
