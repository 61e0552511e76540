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
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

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
  void Loop(uint64_t id, std::function<void()> task);
  // Joins the threads that have left the pool; the lock must not be held.
  void Reap();

  const std::chrono::steady_clock::duration idle_limit_;
  std::mutex mu_;
  std::condition_variable work_cv_;  // an idle thread waits here for a task
  std::condition_variable done_cv_;  // the destructor waits here for threads_ to reach zero
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  size_t threads_ = 0;
  bool stopping_ = false;
  // Every thread is joined: a thread that leaves the pool moves its handle to ended_, where
  // the next Run or the destructor joins it.
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::thread> handles_;
  std::vector<std::thread> ended_;
};

}  // namespace moxel::rpc
