// Timing one call as a run of a timed task (metrics/task.h), in place of starting and ending the
// run by hand at every return:
//
//   return metrics::Timed(mon, "Get", [&] { return get(ctx, key); });
//
// Safe from any thread, as the task metrics are.
#pragma once

#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "metrics/registry.h"
#include "metrics/task.h"

namespace moxel::metrics {

// Runs f as one run of the task `name` of scope and returns f's result unchanged. The run fails
// when that result is an error: an Error that is not ok, or a Result<T> without a value. f takes
// no argument, or the run's TaskTimer& when it tags the run (TaskTimer::Tag).
template <typename F>
auto Timed(Scope& scope, std::string_view name, F&& f) {
  TaskTimer task = scope.Task(name);
  auto result = [&] {
    if constexpr (std::is_invocable_v<F&, TaskTimer&>) {
      return f(task);
    } else {
      return f();
    }
  }();
  if constexpr (std::is_same_v<decltype(result), Error>) {
    task.Done(result);
  } else {
    task.Done(result.has_value() ? Error() : result.error());
  }
  return result;
}

}  // namespace moxel::metrics
