/*
 * Keeps keys and values in one named bucket of an engine DB. The public operations go through
 * update, batch or view, each of which opens a transaction, looks the bucket up in it and runs a
 * callback on it. What the engine hands out ends with the transaction, so results are built as
 * Value objects inside the callback. Errors from the engine and from callbacks come back wrapped
 * in ErrKvfile, while a zero key given to a single-key operation is refused before a transaction
 * starts.
 */
#include "storage/kvfile/client.h"

#include <chrono>

#include "metrics/timed.h"
#include "storage/engine/bucket.h"
#include "storage/engine/tx.h"
#include "storage/kvfile/iterator.h"

namespace moxel::storage::kvfile {
namespace {

// Called anew in every transaction, because a bucket pointer is valid only until its transaction
// ends.
Result<engine::Bucket*> OwnBucket(engine::Tx& tx, std::string_view name) { return tx.Bucket(name); }

}  // namespace

// The count starts at 1 for this client. batch_elapsed_ is made from mon_, so mon_ must stay
// declared before it in the class: members are initialised in declaration order, whatever the
// order here.
Client::Client(std::unique_ptr<engine::DB> db, std::string path, std::string bucket)
    : Path(std::move(path)),
      Bucket(std::move(bucket)),
      db_(std::move(db)),
      refs_(std::make_shared<std::atomic<int32_t>>(1)),
      mon_(metrics::Default().Scope("kvfile")),
      batch_elapsed_(mon_.Int("kvfile_batch_time_elapsed")) {}

Result<std::unique_ptr<Client>> New(const std::string& path, std::string_view bucket) {
  engine::Options opts;
  opts.timeout = std::chrono::seconds(1);
  opts.perm = 0600;
  auto db = engine::DB::Open(path, opts);
  if (!db.has_value()) return Fail(ErrKvfile.Wrap(db.error()));
  // The bucket is created before a Client exists, so the operations can look it up without
  // creating it.
  Error err = (*db)->Update([&](engine::Tx& tx) -> Error {
    auto made = tx.CreateBucketIfNotExists(bucket);
    return made.has_value() ? Error() : made.error();
  });
  if (err) {
    // Closed by hand so that a failure to close is reported along with the first error.
    Error close_err = (*db)->Close();
    return Fail(Combine({ErrKvfile.Wrap(err), ErrKvfile.Wrap(close_err)}));
  }
  return std::make_unique<Client>(std::move(*db), path, std::string(bucket));
}

Result<std::unique_ptr<Client>> NewReadOnly(const std::string& path, std::string_view bucket) {
  engine::Options opts;
  opts.timeout = std::chrono::seconds(1);
  opts.read_only = true;
  auto db = engine::DB::Open(path, opts);
  if (!db.has_value()) return Fail(ErrKvfile.Wrap(db.error()));
  // A read-only DB cannot gain a bucket, so this one has to exist already; if the lookup fails,
  // the open fails too.
  Error err = (*db)->View([&](engine::Tx& tx) -> Error {
    auto found = tx.Bucket(bucket);
    return found.has_value() ? Error() : found.error();
  });
  if (err) {
    Error close_err = (*db)->Close();
    return Fail(Combine({ErrKvfile.Wrap(err), ErrKvfile.Wrap(close_err)}));
  }
  return std::make_unique<Client>(std::move(*db), path, std::string(bucket));
}

Error Client::update(const BucketFn& fn) {
  return ErrKvfile.Wrap(db_->Update([&](engine::Tx& tx) -> Error {
    auto b = OwnBucket(tx, Bucket);
    if (!b.has_value()) return b.error();
    return fn(**b);
  }));
}

// fn is moved into the closure, which then owns it; update and view only refer to the caller's
// function.
Error Client::batch(BucketFn fn) {
  return ErrKvfile.Wrap(db_->Batch([this, fn = std::move(fn)](engine::Tx& tx) -> Error {
    auto b = OwnBucket(tx, Bucket);
    if (!b.has_value()) return b.error();
    return fn(**b);
  }));
}

Error Client::view(const BucketFn& fn) {
  return ErrKvfile.Wrap(db_->View([&](engine::Tx& tx) -> Error {
    auto b = OwnBucket(tx, Bucket);
    if (!b.has_value()) return b.error();
    return fn(**b);
  }));
}

// Gives up one reference, and the call that takes the last one closes the DB. With a count of 2,
// the first call returns at once, the second finds 1 and closes, and a third finds 0 and does
// nothing.
Error Client::Close() {
  int32_t before = refs_->load();
  // Never below zero: once closed, further calls do nothing.
  while (before > 0 && !refs_->compare_exchange_weak(before, before - 1)) {
  }
  if (before != 1) return Error();
  return ErrKvfile.Wrap(db_->Close());
}

// Goes through batch, where PutAndCommit uses an update of its own. The callback refers to key and
// value, so both must stay alive until batch returns. The elapsed time, in nanoseconds, is
// recorded for failed writes as well.
Error Client::Put(const Context&, const Key& key, const Value& value) {
  if (key.IsZero()) return ErrEmptyKey.Msg("");
  return metrics::Timed(mon_, "Put", [&] {
    auto start = std::chrono::steady_clock::now();
    Error err =
        batch([&key, &value](engine::Bucket& b) { return b.Put(key.view(), value.view()); });
    batch_elapsed_.Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
    return err;
  });
}

Error Client::PutAndCommit(const Context&, const Key& key, const Value& value) {
  if (key.IsZero()) return ErrEmptyKey.Msg("");
  return metrics::Timed(mon_, "PutAndCommit", [&] {
    return update([&](engine::Bucket& b) { return b.Put(key.view(), value.view()); });
  });
}

Result<Value> Client::Get(const Context&, const Key& key) {
  if (key.IsZero()) return Fail(ErrEmptyKey.Msg(""));
  return metrics::Timed(mon_, "Get", [&]() -> Result<Value> {
    Value out;
    Error err = view([&](engine::Bucket& b) -> Error {
      auto got = b.Get(key.view());
      if (!got.has_value()) return got.error();
      // A stored empty value counts as missing, just as an absent key does.
      if (!got->has_value() || (*got)->empty()) return ErrKeyNotFound.Msg(key.String());
      out = Value(**got);
      return Error();
    });
    if (err) return Fail(err);
    return out;
  });
}

Error Client::Delete(const Context&, const Key& key) {
  if (key.IsZero()) return ErrEmptyKey.Msg("");
  return metrics::Timed(mon_, "Delete", [&] {
    return update([&](engine::Bucket& b) { return b.Delete(key.view()); });
  });
}

// A zero first key is not refused here but handed on to ListKeys.
Result<Keys> Client::List(const Context& ctx, const Key& first, int limit) {
  return metrics::Timed(mon_, "List", [&]() -> Result<Keys> {
    auto keys = ListKeys(ctx, *this, first, limit);
    if (!keys.has_value()) return Fail(ErrKvfile.Wrap(keys.error()));
    return keys;
  });
}

// The result lines up with keys: each key adds exactly one entry, duplicates included, so entry i
// belongs to key i. Exactly LookupLimit keys are still accepted. One view serves them all, so the
// values come from the same committed state, and a single failed lookup fails the whole call.
Result<Values> Client::GetAll(const Context&, const Keys& keys) {
  if (keys.size() > static_cast<size_t>(LookupLimit)) return Fail(LimitExceeded());
  return metrics::Timed(mon_, "GetAll", [&]() -> Result<Values> {
    Values out;
    out.reserve(keys.size());
    Error err = view([&](engine::Bucket& b) -> Error {
      for (const Key& key : keys) {
        if (key.IsZero()) {
          // A zero key takes an empty entry instead of failing the call, which keeps the later
          // entries in step.
          out.emplace_back(std::nullopt);
          continue;
        }
        auto got = b.Get(key.view());
        if (!got.has_value()) return got.error();
        // Tests presence alone, so a stored empty value gives a Value here and not nullopt.
        if (got->has_value()) {
          out.emplace_back(Value(**got));
        } else {
          out.emplace_back(std::nullopt);
        }
      }
      return Error();
    });
    if (err) return Fail(err);
    return out;
  });
}

// fn runs inside the read transaction, so neither the iterator nor anything that points into the
// engine's data may be kept after it returns.
Error Client::Iterate(const Context& ctx, const IterateOptions& opts, const IterateFunc& fn) {
  return metrics::Timed(mon_, "Iterate", [&] {
    return view([&](engine::Bucket& b) -> Error {
      // Declared ahead of the iterator, which works on it by reference, so that it is destroyed
      // after it.
      std::unique_ptr<advancer> cursor;
      if (opts.Reverse) {
        cursor = std::make_unique<backward>(b.Cursor());
      } else {
        cursor = std::make_unique<forward>(b.Cursor());
      }
      CursorIterator it(*cursor, opts);
      Error err = fn(ctx, it);
      // An error the iterator met is reported even when fn returned success without asking for it.
      return Combine({err, it.err()});
    });
  });
}

// Reads, changes and writes the key in one write transaction. As a DB has one of these at a time,
// no other write can come between the Get and the Put.
Error Client::Update(const Context&, const Key& key, const UpdateFunc& fn) {
  if (key.IsZero()) return ErrEmptyKey.Msg("");
  return metrics::Timed(mon_, "Update", [&] {
    return update([&](engine::Bucket& b) -> Error {
      auto got = b.Get(key.view());
      if (!got.has_value()) return got.error();
      std::optional<Value> current;
      // fn sees nullopt for an absent key and for an empty value alike, matching Get.
      if (got->has_value() && !(*got)->empty()) current = Value(**got);
      auto next = fn(current);
      if (!next.has_value()) return next.error();
      // nullopt from fn means no change: the key keeps what it had and is not deleted.
      if (!next->has_value()) return Error();
      return b.Put(key.view(), (*next)->view());
    });
  });
}

}  // namespace moxel::storage::kvfile
