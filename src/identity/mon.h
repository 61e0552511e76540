// Timed tasks of the identity module's public operations (metrics scope "identity"). Internal
// to the module's .cpp files.
#pragma once

#include <string_view>
#include <type_traits>

#include "base/error.h"
#include "metrics/registry.h"

namespace moxel::identity::internal {

inline metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().Scope("identity");
  return scope;
}

// Runs f as one run of the named task and returns its result unchanged.
template <typename F>
auto Timed(std::string_view name, F&& f) {
  auto task = Mon().Task(name);
  auto result = f();
  if constexpr (std::is_same_v<decltype(result), moxel::Error>) {
    task.Done(result);
  } else {
    task.Done(result ? moxel::Error() : result.error());
  }
  return result;
}

}  // namespace moxel::identity::internal
