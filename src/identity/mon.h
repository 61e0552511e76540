// The metrics scope "identity" of the module's timed public operations (run through
// metrics::Timed). Internal to the module's .cpp files.
#pragma once

#include "metrics/registry.h"

namespace moxel::identity::internal {

inline metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().Scope("identity");
  return scope;
}

}  // namespace moxel::identity::internal
