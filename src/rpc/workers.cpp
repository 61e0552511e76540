#include "rpc/workers.h"

#include <system_error>
#include <thread>

namespace moxel::rpc {

Workers::~Workers() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [this] { return threads_ == 0; });
}

bool Workers::Run(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (idle_ > queue_.size()) {
    queue_.push_back(std::move(task));
    work_cv_.notify_one();
    return true;
  }
  threads_++;
  try {
    // Detached: a thread's last touch of this object is the unlock after it has counted
    // itself out, which the destructor waits for.
    std::thread(&Workers::Loop, this, std::move(task)).detach();
  } catch (const std::system_error&) {
    threads_--;
    return false;
  }
  return true;
}

void Workers::Loop(std::function<void()> task) {
  for (;;) {
    task();
    task = nullptr;
    std::unique_lock lock(mu_);
    idle_++;
    work_cv_.wait_for(lock, idle_limit_, [this] { return !queue_.empty() || stopping_; });
    idle_--;
    if (queue_.empty()) {
      threads_--;
      done_cv_.notify_all();
      return;
    }
    task = std::move(queue_.front());
    queue_.pop_front();
  }
}

}  // namespace moxel::rpc
