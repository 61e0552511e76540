/*
 * Starts tasks on threads and joins them in batches, with mu_ guarding both the thread list and
 * the first error.
 */
#include "sync/group.h"

#include <utility>

#include "sync/thread.h"

namespace moxel::sync {

Error Group::Go(std::function<Error()> task) {
  std::lock_guard lock(mu_);
  auto thread = StartThread("group task", [this, task = std::move(task)] {
    Error err = task();
    if (err) {
      std::lock_guard l(mu_);
      if (!first_) first_ = std::move(err);
    }
  });
  if (!thread) {
    if (!first_) first_ = thread.error();
    return thread.error();
  }
  threads_.push_back(std::move(*thread));
  return {};
}

Error Group::Wait() {
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) return first_;
      threads.swap(threads_);
    }
    // Joins without mu_, which a failing task needs to record its error; the loop then collects
    // threads added meanwhile.
    for (auto& t : threads) t.join();
  }
}

}  // namespace moxel::sync
