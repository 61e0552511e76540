/*
 * Runs tasks on threads that wait for more work once done. mu_ guards the queue, the counts and
 * the thread handles; a thread that leaves puts its own handle in ended_, and Reap joins it from
 * another thread.
 */
#include "rpc/workers.h"

#include <system_error>

namespace moxel::rpc {

Workers::~Workers() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_cv_.notify_all();
    done_cv_.wait(lock, [this] { return threads_ == 0; });
  }
  Reap();
}

void Workers::Reap() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  for (auto& t : ended) t.join();
}

bool Workers::Run(std::function<void()> task) {
  Reap();
  std::lock_guard lock(mu_);
  // A queued task has already claimed an idle thread, which stays counted until it wakes: with 2
  // idle and 2 queued, a third task needs a new thread.
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(task));
    work_cv_.notify_one();
    return true;
  }
  uint64_t id = next_id_++;
  try {
    // Started under the lock, so that its handle is stored before it can leave the pool.
    handles_.emplace(id, std::thread(&Workers::Loop, this, id, std::move(task)));
  } catch (const std::system_error&) {
    return false;
  }
  threads_++;
  return true;
}

void Workers::Loop(uint64_t id, std::function<void()> task) {
  for (;;) {
    task();
    // Destroys what the task captured now, not after the idle wait.
    task = nullptr;
    std::unique_lock lock(mu_);
    idle_++;
    work_cv_.wait_for(lock, idle_limit_, [this] { return !queue_.empty() || stopping_; });
    idle_--;
    // A queued task wins over both the time limit and stopping_, so work accepted by Run is not
    // dropped.
    if (queue_.empty()) {
      auto it = handles_.find(id);
      ended_.push_back(std::move(it->second));
      handles_.erase(it);
      threads_--;
      done_cv_.notify_all();
      return;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

}  // namespace moxel::rpc
