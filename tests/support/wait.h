// Waiting in tests for something another thread or process does, against the clock.
#pragma once

#include <chrono>
#include <thread>

namespace moxel::testing {

// Polls cond every `poll` until it holds or `timeout` has passed on the steady clock; answers
// whether it held. The timeout is generous by default: a loaded machine may be slow, and a
// condition that holds ends the wait at once.
template <typename F>
bool WaitUntil(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(30),
               std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace moxel::testing

namespace moxel::testing {

// Keeps the calling thread busy for `d` by the steady clock, for tests that need work of a
// known length in a callback or a race window that a loaded machine only shifts.
inline void BusyFor(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

}  // namespace moxel::testing
