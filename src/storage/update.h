// A store that can also read, decide and write one key as a single atomic step.
#pragma once

#include <functional>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "storage/storage.h"

namespace moxel::storage {

// Given the current value of a key (nullopt when it is not stored), returns the value to store,
// nullopt to leave the key as it is, or an error that ends the update with nothing written. It
// may be called more than once for one update and must give the same outcome for the same
// input.
using UpdateFunc = std::function<Result<std::optional<Value>>(const std::optional<Value>& current)>;

class UpdatableStore : public KeyValueStore {
 public:
  // Reads the key, calls fn and stores its result as one atomic step: no other write to the
  // key comes between the read and the write. Returns fn's error or the store's.
  virtual Error Update(const Context& ctx, const Key& key, const UpdateFunc& fn) = 0;
};

}  // namespace moxel::storage
