// StartThread: the one way this program starts a thread.
//
// The system may refuse a thread (a task limit such as RLIMIT_NPROC or a cgroup's pids limit,
// or no memory for the stack). std::thread reports that by throwing std::system_error, which
// unhandled ends the process with SIGABRT; StartThread makes it an error value,
// "unable to start <what>: <reason>", that the caller returns like any other failure. Safe from
// any thread.
#pragma once

#include <exception>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"

namespace moxel::sync {

// The error of a thread that the system refused.
Error ThreadError(std::string_view what, const std::exception& e);

// Runs f on a new thread and returns it, joinable; on a refusal nothing runs and f is dropped.
template <typename F>
Result<std::thread> StartThread(std::string_view what, F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::exception& e) {
    return Fail(ThreadError(what, e));
  }
}

}  // namespace moxel::sync
