// Group: a set of tasks, each on its own thread, whose first error is kept.
//
// Go() starts a task; Wait() joins them all and returns the first error any of them returned
// (ok when none failed). A task whose thread cannot be started (see sync/thread.h) does not
// run: Go returns that error, which also counts as the task's for Wait. Go and Wait may be
// called from any thread; a Group must be waited for before it is destroyed (the destructor
// waits too).
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace moxel::sync {

class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;
  ~Group() { Wait(); }

  Error Go(std::function<Error()> task);
  Error Wait();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  Error first_;
};

}  // namespace moxel::sync
