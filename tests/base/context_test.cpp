#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "support/wait.h"

namespace moxel {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  std::atomic<int> calls = 0;
  child.OnDone([&] { calls++; });
  EXPECT_TRUE(child.Err().ok());
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(Is(child.Wait(10s), ErrCanceled));
  t.join();
  EXPECT_EQ(parent.Err().String(), "context canceled");
  EXPECT_EQ(calls.load(), 1);
  cancel();
  EXPECT_EQ(calls.load(), 1);
  cancel_child();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_TRUE(Context::Background().Err().ok());
}

// A context whose own handle is gone still links its parent to the children made from it, and
// its cancel function still reaches them.
TEST(Context, ChildrenOutliveTheHandleOfTheirParent) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::function<void()> cancel_middle;
  Context leaf = Context::Background(), other = Context::Background();
  {
    auto [middle, cancel] = WithCancel(root);
    cancel_middle = cancel;
    leaf = WithTimeout(middle, 1h).first;
    other = WithCancel(middle).first;
  }
  EXPECT_TRUE(leaf.Err().ok());
  cancel_root();
  EXPECT_TRUE(Is(leaf.Err(), ErrCanceled));

  auto [root2, cancel_root2] = WithCancel(Context::Background());
  {
    auto [middle, cancel] = WithCancel(root2);
    cancel_middle = cancel;
    other = WithCancel(middle).first;
  }
  cancel_middle();
  EXPECT_TRUE(Is(other.Err(), ErrCanceled));
  EXPECT_TRUE(root2.Err().ok());
  cancel_root2();
}

TEST(Context, DeadlineEndsWaitAndFiresCallback) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired = false;
  ctx.OnDone([&] { fired = true; });
  Error err = ctx.Wait(10s);
  EXPECT_EQ(err.String(), "context deadline exceeded");
  EXPECT_TRUE(testing::WaitUntil([&] { return fired.load(); }, 30s, 5ms));
  // A child never outlives its parent's deadline.
  auto [child, cancel_child] = WithTimeout(ctx, 1h);
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  cancel();
  cancel_child();
}

TEST(Context, WaitTimesOutOnLiveContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_TRUE(ctx.Wait(10ms).ok());
  EXPECT_TRUE(ctx.Remaining() == std::nullopt);
  cancel();
}

// A callback may touch what its registrant frees as soon as RemoveCallback returns: the removal
// must wait for a run of the callback that has already begun. The callback stays busy for a
// while, so a removal that does not wait lands in its run almost every round.
TEST(Context, RemoveCallbackWaitsForARunningCallback) {
  int overlaps = 0;
  for (int round = 0; round < 200; round++) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> started = false, removed = false, overlap = false;
    // The callback runs for a fixed time by the clock, long enough for RemoveCallback to be
    // called meanwhile however the threads are scheduled.
    uint64_t token = ctx.OnDone([&] {
      started = true;
      testing::BusyFor(std::chrono::microseconds(200));
      if (removed) overlap = true;
    });
    std::thread canceller([c = cancel] { c(); });
    while (!started) std::this_thread::yield();
    ctx.RemoveCallback(token);
    removed = true;
    canceller.join();
    if (overlap) overlaps++;
  }
  EXPECT_EQ(overlaps, 0);
}

// A callback may remove itself (or another callback) without waiting for itself.
TEST(Context, CallbackMayRemoveItself) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  uint64_t token = 0;
  std::atomic<bool> ran = false;
  Context c = ctx;
  token = ctx.OnDone([&] {
    c.RemoveCallback(token);
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

// Cancelling from many threads while callbacks are registered and removed leaves no callback
// running after its removal; ThreadSanitizer and AddressSanitizer see the rest.
TEST(Context, ConcurrentCancelAndRemove) {
  std::vector<std::thread> threads;
  std::atomic<int> late = 0;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int round = 0; round < 300; round++) {
        auto [ctx, cancel] = WithCancel(Context::Background());
        auto alive = std::make_unique<std::atomic<bool>>(true);
        std::atomic<bool>* flag = alive.get();
        uint64_t token = ctx.OnDone([flag, &late] {
          if (!flag->load()) late++;
        });
        std::thread canceller([c = cancel] { c(); });
        ctx.RemoveCallback(token);
        alive->store(false);
        canceller.join();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(late.load(), 0);
}

}  // namespace
}  // namespace moxel
