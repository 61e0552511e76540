#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

TEST(Context, DeadlineEndsWaitAndFiresCallback) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> fired = false;
  ctx.OnDone([&] { fired = true; });
  Error err = ctx.Wait(10s);
  EXPECT_EQ(err.String(), "context deadline exceeded");
  for (int i = 0; i < 200 && !fired; i++) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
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

}  // namespace
}  // namespace moxel
