// The Redis backend of the key-value store contract.
//
// Keys and values are plain Redis strings of the selected logical database, byte for byte, with
// no prefix. A Client may be used from any number of threads; each command takes a connection
// of the client's pool (10 per processor; 5 s to connect, 3 s per read and write, 4 s to wait
// for a connection, idle ones closed after 5 minutes; nothing is retried). Iteration works on a
// snapshot taken before the callback runs, so the callback may use the client, writes included.
// The password never appears in an error text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "metrics/registry.h"
#include "storage/redis/pool.h"
#include "storage/storage.h"
#include "storage/update.h"

namespace moxel::storage::redis {

// "redis error".
inline constexpr ErrorClass ErrRedis{"redis error"};

class Client final : public UpdatableStore {
 public:
  explicit Client(PoolOptions opts);

  // Expiry of every value that Put writes; 0 means none.
  Duration TTL{0};

  Error Close() override;
  Error Delete(const Context& ctx, const Key& key) override;
  // An existing key holding an empty string gives a present, empty value.
  Result<Value> Get(const Context& ctx, const Key& key) override;
  Result<Values> GetAll(const Context& ctx, const Keys& keys) override;
  Error Iterate(const Context& ctx, const IterateOptions& opts, const IterateFunc& fn) override;
  Result<Keys> List(const Context& ctx, const Key& first, int limit) override;
  Error Put(const Context& ctx, const Key& key, const Value& value) override;
  // WATCH, GET, then MULTI/SET/EXEC on one connection, started again when another client
  // changed the key in between.
  Error Update(const Context& ctx, const Key& key, const UpdateFunc& fn) override;

  // Empties the selected logical database (FLUSHDB).
  Error FlushDB();

  // Sends PING.
  Error Ping();

 private:
  // The operations themselves; the public ones time them as tasks of the "redis" scope.
  Result<Value> get(const Context& ctx, const Key& key);
  Error put(const Context& ctx, const Key& key, const Value& value);
  Error del(const Context& ctx, const Key& key);
  Result<Values> getAll(const Context& ctx, const Keys& keys);
  Error iterate(const Context& ctx, const IterateOptions& opts, const IterateFunc& fn);
  Result<Keys> list(const Context& ctx, const Key& first, int limit);

  // Every key matching prefix (SCAN ... MATCH), each read once with GET, bounded by lower and
  // upper when they are not empty, sorted by key.
  Result<Items> allPrefixedItems(const Key& prefix, const Key& lower, const Key& upper);

  Pool pool_;
  metrics::Scope& mon_;
};

// Opens a client for address ("host:port"), password and logical database db and checks it
// with PING ("redis error: ping failed: ...").
Result<std::unique_ptr<Client>> NewClient(std::string_view address, std::string password, int db);

// Opens a client for a URL redis://host:port?db=N[&password=P]; db is required.
Result<std::unique_ptr<Client>> NewClientFrom(std::string_view url);

// The MATCH pattern of a prefix: "*", "?", "[", "]" and "\" escaped with "\", then "*".
std::string escapeMatch(std::string_view prefix);

}  // namespace moxel::storage::redis
