#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/wait.h"
#include "sync/cycle.h"
#include "sync/fence.h"
#include "sync/group.h"
#include "sync/thread.h"

namespace moxel::sync {
namespace {

using namespace std::chrono_literals;

// Polls cond often: the ticks under test are milliseconds apart. The bound only keeps a broken
// build from hanging.
template <typename F>
bool Eventually(F cond) {
  return testing::WaitUntil(cond, std::chrono::seconds(30), 1ms);
}

TEST(Fence, ReleaseLetsEveryWaiterGoOnce) {
  Fence f;
  EXPECT_FALSE(f.Released());
  std::atomic<int> through{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      f.Wait();
      through++;
    });
  }
  // Gives the waiters time to arrive, so that a Wait that does not block would show in the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(through.load(), 0);
  std::thread([&] { f.Release(); }).join();  // released by a thread that never waited
  for (auto& w : waiters) w.join();
  EXPECT_EQ(through.load(), 4);
  EXPECT_TRUE(f.Released());
  f.Release();
  f.Release();
  f.Wait();  // returns at once
  EXPECT_TRUE(f.Released());
}

TEST(Fence, ReleaseWithoutWaiters) {
  Fence f;
  f.Release();
  EXPECT_TRUE(f.Released());
  f.Wait();
}

TEST(Group, KeepsFirstError) {
  Group g;
  g.Go([] { return Error{}; });
  g.Go([] { return Error::Msg("first"); });
  EXPECT_EQ(g.Wait().String(), "first");
  Group ok;
  ok.Go([] { return Error{}; });
  EXPECT_FALSE(ok.Wait());
}

// A refused thread, in a child process under a limit of one task for a user id of its own
// (RLIMIT_NPROC binds only without root's privileges): StartThread and Group::Go report it and
// run nothing; Wait returns it. The child's exit status says which check failed.
TEST(StartThread, ARefusedThreadIsAnError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take a user id of its own";
  const int status = testing::InChild([] {
    const uid_t uid = 40000 + static_cast<uid_t>(::getpid() % 20000);
    rlimit one{1, 1};
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0 ||
        ::setrlimit(RLIMIT_NPROC, &one) != 0) {
      return 10;
    }
    std::atomic<bool> ran{false};
    auto t = StartThread("test task", [&] { ran = true; });
    if (t || t.error().String() != "unable to start test task: Resource temporarily unavailable") {
      return 11;
    }
    Group g;
    Error err = g.Go([&] {
      ran = true;
      return Error{};
    });
    if (err.String() != "unable to start group task: Resource temporarily unavailable") return 12;
    if (g.Wait().String() != err.String() || ran) return 13;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(Cycle, StopBeforeRunRunsWorkOnce) {
  Cycle c(1ms);
  // The stop is remembered until Run, which does the work once before it obeys.
  c.Stop();
  int runs = 0;
  Error err = c.Run(Context::Background(), [&](const Context&) {
    ++runs;
    return Error{};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(runs, 1);
  c.TriggerWait();  // after the loop stopped: returns at once
  c.Trigger();
  c.Close();
}

TEST(Cycle, TicksPauseRestartAndChangeInterval) {
  Cycle c;
  c.SetInterval(2ms);
  std::atomic<int> runs{0};
  Group g;
  c.Start(Context::Background(), g, [&](const Context&) {
    runs++;
    return Error{};
  });
  EXPECT_TRUE(Eventually([&] { return runs.load() >= 3; }));

  c.Pause();
  // Reading the count right after Pause relies on no run being counted once Pause has returned.
  int paused_at = runs.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), paused_at);
  c.TriggerWait();  // a trigger still runs the work while paused
  EXPECT_EQ(runs.load(), paused_at + 1);

  c.Restart();
  // One run came from the trigger, so paused_at + 4 asks for three more after the restart.
  EXPECT_TRUE(Eventually([&] { return runs.load() >= paused_at + 4; }));

  c.ChangeInterval(1h);
  std::this_thread::sleep_for(5ms);  // a tick already due may still land
  int slow_at = runs.load();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runs.load(), slow_at);

  c.Stop();
  EXPECT_FALSE(g.Wait());
  c.Close();
}

TEST(Cycle, EndsOnCancellationAndOnWorkError) {
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // With an hour between ticks and work that succeeds, it is the cancellation that ends Run.
    Cycle c(1h);
    std::thread t([&, cancel = cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    Error err = c.Run(ctx, [](const Context&) { return Error{}; });
    t.join();
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.String();
  }
  {
    Cycle c(1ms);
    int runs = 0;
    Error err = c.Run(Context::Background(), [&](const Context&) {
      return ++runs == 3 ? Error::Msg("third run failed") : Error{};
    });
    EXPECT_EQ(err.String(), "third run failed");
    EXPECT_EQ(runs, 3);
  }
  {
    // A failing triggered run ends the loop; the waiting trigger returns.
    Cycle c(1h);
    Group g;
    std::atomic<int> runs{0};
    // runs++ yields the old value: the first run sees 0 and succeeds, the triggered one sees 1 and
    // fails.
    c.Start(Context::Background(), g,
            [&](const Context&) { return runs++ == 0 ? Error{} : Error::Msg("trigger failed"); });
    c.TriggerWait();
    EXPECT_EQ(g.Wait().String(), "trigger failed");
    c.Stop();
  }
}

TEST(Cycle, ControlBeforeStartWaitsForTheLoop) {
  Cycle c(1h);
  std::atomic<int> runs{0};
  // Sent before any loop exists: the trigger must wait for Start to provide one, not return early
  // or get lost.
  std::thread sender([&] { c.TriggerWait(); });
  std::this_thread::sleep_for(10ms);
  Group g;
  c.Start(Context::Background(), g, [&](const Context&) {
    runs++;
    return Error{};
  });
  sender.join();
  EXPECT_EQ(runs.load(), 2);  // the first run, then the trigger
  // Close has to end the loop by itself here, as no Stop comes before g.Wait.
  c.Close();
  EXPECT_FALSE(g.Wait());
}

}  // namespace
}  // namespace moxel::sync
