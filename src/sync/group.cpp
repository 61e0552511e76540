/*
 * Each task runs on its own thread, and Wait repeats until no threads are left.
 */
#include "sync/group.h"

#include <utility>

namespace moxel::sync {

void Group::Go(std::function<Error()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err = task();
    if (err) {
      std::lock_guard l(mu_);
      if (!first_) first_ = std::move(err);
    }
  });
}

Error Group::Wait() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return first_;
      // Joining happens unlocked, because a failing task takes mu_ to store its error.
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }
}

}  // namespace moxel::sync
