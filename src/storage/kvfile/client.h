// The embedded file store backend of the key-value store contract.
//
// All keys of a Client live in one top-level bucket of a store file of the embedded engine. Any
// number of threads may use one Client: Put calls are gathered into shared batched write
// transactions (up to 1000 calls or 10 ms), reads run in read transactions beside the one
// writer. While the store is open its file lock keeps every other opener out, in this process
// or another. Every failure of the engine or of a transaction is an error of class ErrKvfile
// (with the engine's own class kept inside). An Iterate callback runs inside a read
// transaction and must not write to the same store.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/registry.h"
#include "storage/engine/bucket.h"
#include "storage/engine/db.h"
#include "storage/storage.h"
#include "storage/update.h"

namespace moxel::storage::kvfile {

// "kvfile error".
inline constexpr ErrorClass ErrKvfile{"kvfile error"};

class Client final : public UpdatableStore {
 public:
  Client(std::unique_ptr<engine::DB> db, std::string path, std::string bucket);

  // The file path the store was opened with, and the bucket that holds this client's keys.
  const std::string Path;
  const std::string Bucket;

  // Adds a holder of the open store: it takes one more Close to close it.
  void AddRef() { refs_->fetch_add(1); }
  // Drops a holder; the last one closes the store and releases the file lock. Later calls do
  // nothing and return ok; operations after the store closed fail with "database not open".
  Error Close() override;

  Error Delete(const Context& ctx, const Key& key) override;
  // A stored value of length 0 counts as not stored (ErrKeyNotFound, with the key as message).
  Result<Value> Get(const Context& ctx, const Key& key) override;
  // Stored values of length 0 come back present and empty.
  Result<Values> GetAll(const Context& ctx, const Keys& keys) override;
  Error Iterate(const Context& ctx, const IterateOptions& opts, const IterateFunc& fn) override;
  Result<Keys> List(const Context& ctx, const Key& first, int limit) override;
  // Joins the shared batched write; returns once the batch committed (about 10 ms at least).
  Error Put(const Context& ctx, const Key& key, const Value& value) override;
  // A put in a write transaction of its own, committed before it returns.
  Error PutAndCommit(const Context& ctx, const Key& key, const Value& value);
  // Read, decide and write in one write transaction. A value of length 0 reads as not stored.
  Error Update(const Context& ctx, const Key& key, const UpdateFunc& fn) override;

 private:
  using BucketFn = std::function<Error(engine::Bucket&)>;
  Error update(const BucketFn& fn);
  Error batch(BucketFn fn);
  Error view(const BucketFn& fn);

  std::unique_ptr<engine::DB> db_;
  std::shared_ptr<std::atomic<int32_t>> refs_;
  metrics::Scope& mon_;
  metrics::IntMetric& batch_elapsed_;
};

// Opens (creating it with mode 0600 when missing) the store file at path, waiting at most one
// second for its lock ("kvfile error: timeout"), and makes the bucket when it is missing.
Result<std::unique_ptr<Client>> New(const std::string& path, std::string_view bucket);

// Opens an existing store file for reading only: under a shared lock (waiting at most one second
// for a writer), without creating or writing anything, so the file stays byte for byte as it
// was, also on a read-only file system. A missing file or bucket fails; writes through the
// client fail with "database is in read-only mode".
Result<std::unique_ptr<Client>> NewReadOnly(const std::string& path, std::string_view bucket);

}  // namespace moxel::storage::kvfile
