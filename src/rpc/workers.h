// Threads kept for reuse by the server: a task goes to an idle thread when there is one, and
// to a new thread otherwise. A thread left idle for a while ends, so a quiet server holds few.
//
// Starting a thread for every connection and every call costs more than the call itself on a
// busy server; reuse also keeps the number of threads at what the load needs. Run may be
// called from any thread. The destructor waits for every thread to end: the owner must have
// seen its tasks finish (or made them finish) before destroying it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace moxel::rpc {

class Workers {
 public:
  explicit Workers(std::chrono::steady_clock::duration idle = std::chrono::seconds(10))
      : idle_limit_(idle) {}
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs task on a thread of the pool. False, with task not run, when no thread can be had
  // (a task limit): the caller refuses the work instead.
  bool Run(std::function<void()> task);

 private:
  void Loop(std::function<void()> task);

  const std::chrono::steady_clock::duration idle_limit_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // an idle thread waits here for a task
  std::condition_variable done_cv_;  // the destructor waits here for threads_ to reach zero
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
};

}  // namespace moxel::rpc
