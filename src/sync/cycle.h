// Cycle: a periodic loop that can be paused, triggered, re-timed and stopped.
//
// Run() calls the work function once at once and then on every tick of a timer whose period is
// the interval (SetInterval, before the loop starts), until Stop() is called (Run returns ok),
// the context is done (Run returns the context's error) or the work function fails (Run returns
// its error). The work function always runs on the loop's thread, never beside itself.
//
// Control calls (ChangeInterval, Pause, Restart, Trigger, TriggerWait) hand a message to the
// loop and wait until a running loop takes it; once the loop has stopped they return at once and
// the message is dropped. On a loop that has not started yet they wait for it to start. A Cycle
// runs once; all members are thread-safe. Close() ends its life: no control call may follow.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "sync/group.h"

namespace moxel::sync {

class Cycle {
 public:
  using Work = std::function<Error(const Context&)>;

  Cycle() = default;
  explicit Cycle(Duration interval) : interval_(interval) {}
  Cycle(const Cycle&) = delete;
  Cycle& operator=(const Cycle&) = delete;

  // The period with which the loop starts; later calls have no effect on a running loop.
  void SetInterval(Duration interval);

  // Runs the loop on the calling thread (see above).
  Error Run(const Context& ctx, Work work);
  // Runs Run(ctx, work) as a task of group.
  void Start(const Context& ctx, Group& group, Work work);

  // Asks the loop to end and, if it was started, waits until it has.
  void Stop();
  // Stop(), then closes the control queue.
  void Close();

  // Re-times the running loop to period d from now on.
  void ChangeInterval(Duration d);
  // Stops the ticks until Restart or ChangeInterval.
  void Pause();
  // Starts the ticks again with the current period.
  void Restart();
  // Runs the work function once, soon.
  void Trigger();
  // Runs the work function once and waits until it has run (or the loop has stopped).
  void TriggerWait();

 private:
  struct Message {
    enum Kind { kContinue, kPause, kChangeInterval, kTrigger } kind;
    Duration interval{};
    std::shared_ptr<bool> done;  // a trigger's completion flag, guarded by mu_
  };
  // Hands m to the loop; false when the loop stopped (or the queue closed) first.
  bool Send(Message m);

  // The steps of Run: the loop itself; waiting for what comes next (the loop's end with its
  // error, ok after Stop; a message; or a tick, when neither end nor message is set); one
  // message carried out.
  struct Timer;
  struct Wake {
    bool end = false;
    Error err;
    std::optional<Message> message;
  };
  Error Loop(const Context& ctx, Work& work);
  Wake Next(const Context& ctx, Timer& timer);
  Error Handle(const Context& ctx, Work& work, Timer& timer, Message m);

  std::atomic<uint32_t> stopsent_{0};
  std::atomic<uint32_t> runexec_{0};

  // The lock and wake-up of the fields below; shared with the context's done callback, which may
  // still be running after Run has returned.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
  };
  std::shared_ptr<Sync> sync_ = std::make_shared<Sync>();
  std::mutex& mu_ = sync_->mu;
  std::condition_variable& cv_ = sync_->cv;
  Duration interval_{};               // guarded by mu_
  std::optional<Message> control_;    // the one message on offer
  uint64_t offered_ = 0, taken_ = 0;  // message sequence numbers
  bool stopping_ = false;
  bool stopped_ = false;
  bool closed_ = false;
};

}  // namespace moxel::sync
