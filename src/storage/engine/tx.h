// Tx: a read or write transaction of a DB.
//
// A read transaction sees the state committed when it began and never writes; a write
// transaction (one at a time per DB) changes copies of pages and writes them, and the meta page
// last, at Commit. A Tx and everything it hands out (buckets, cursors, keys, values) are used
// from one thread and are valid until the transaction ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "storage/engine/bucket.h"
#include "storage/engine/internal/meta.h"
#include "storage/engine/internal/page.h"

namespace moxel::storage::engine {

class DB;
class Node;

class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  // Rolls back a transaction that is still open.
  ~Tx();

  // The id of the transaction: the current meta's id, plus one for a write transaction.
  uint64_t ID() const;
  // Whether this is the write transaction.
  bool Writable() const;
  // The DB the transaction belongs to.
  DB& db() const;

  // Top-level buckets, as in Bucket::NestedBucket and the others.
  Result<engine::Bucket*> Bucket(std::string_view name);
  Result<engine::Bucket*> CreateBucket(std::string_view name);
  Result<engine::Bucket*> CreateBucketIfNotExists(std::string_view name);
  Error DeleteBucket(std::string_view name);
  // The root bucket, whose keys are the top-level buckets.
  engine::Bucket& Root();

  // Writes the changes of a write transaction and ends it; on failure the transaction is
  // rolled back and the DB stays at its previous state. ErrTxNotWritable for a read
  // transaction, ErrTxClosed when already ended.
  Error Commit();
  // Ends the transaction, dropping its changes. ErrTxClosed when already ended.
  Error Rollback();

  // For the engine's check, its walkers and the inspection tool, which read the file format
  // itself (internal/meta.h, internal/page.h, included for these two alone):

  // The meta record as this transaction sees (or will write) it.
  const Meta& meta() const;
  // The page at id as this transaction sees it, after checking that it lies below the
  // high-water mark and inside the file (ErrCorrupt otherwise). avail receives the bytes from
  // the page start to the end of the readable data.
  Result<PageView> Page(uint64_t id, uint64_t* avail = nullptr) const;

 private:
  friend class DB;
  friend class engine::Bucket;
  friend class Cursor;
  friend class Node;

  Tx(DB* db, bool writable);
  Node* NewNode();
  // Allocates count consecutive pages for a page form; the buffer is written at commit.
  Result<uint8_t*> Allocate(uint32_t count, uint64_t* id);
  // The buffer for count pages from id, which the transaction holds, written at commit.
  uint8_t* PageBuffer(uint64_t id, uint32_t count);
  // Allocates the pages of the free list that Commit writes, in the run set aside for it when
  // it fits there.
  Result<uint8_t*> AllocateFreelist(uint64_t* id);
  // Makes the changes of a compaction (compact.cpp): marks the live pages near the end of the
  // file to be written again, into free pages lower down. False when too little would move
  // for the trouble; nothing is changed then.
  Result<bool> Compact();
  // Writes the pages written so far and synchronises the file.
  Error WritePages();
  // Writes the pages written so far (without synchronising) and forgets them.
  Error WriteDirty();
  Error WriteMeta();
  void End(bool committed);

  // What the transaction holds (internal/tx_state.h), reached by the friends above.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace moxel::storage::engine
