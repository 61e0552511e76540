// DB: an open store file of the embedded, transactional, copy-on-write B+tree engine.
//
// A DB admits one write transaction at a time beside any number of read transactions; each
// read transaction sees the state committed when it began. All members are safe to call from
// several threads, but a thread that holds a read transaction must not wait for a write on the
// same DB (a write that enlarges the mapping waits for every read transaction to end).
//
// The file is locked for as long as the DB is open, through a companion "<path>.lock" file and
// on the data file itself, so that no other opener, in this process or another and under
// whatever name it reaches the file, can use it meanwhile (readers share their locks).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "storage/engine/env.h"
#include "storage/engine/errors.h"

namespace moxel::storage::engine {

class Freelist;
struct Meta;
class Tx;

struct Options {
  // How long to wait for the file lock; 0 waits for ever.
  Duration timeout{0};
  // Opens without writing: a shared lock, no file growth, only read transactions.
  bool read_only = false;
  // Permission bits of a data file (and lock file) created by Open.
  uint32_t perm = 0600;
  // The least size of the first mapping, in bytes.
  uint64_t initial_mmap_size = 0;
  // Page size of a newly created file; 0 takes the system's memory page size. An existing
  // file keeps the page size recorded in it.
  uint32_t page_size = 0;
  // Skips the synchronisation when a commit raised the high-water mark.
  bool no_grow_sync = false;
  // The shared batched write (Batch): most calls per batch, and the delay before it fires.
  int max_batch_size = 1000;
  Duration max_batch_delay = std::chrono::milliseconds(10);
  // The platform; nullptr means Env::Default().
  Env* env = nullptr;
};

class DB {
 public:
  // Opens (or creates, when the file is missing or empty) the store file at path. A missing file
  // is made whole or not at all; a read-only open never creates one.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, const Options& options = {});

  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;
  // Closes the DB if still open; the error is dropped.
  ~DB();

  // Waits for the running write transaction and for open read transactions to end, then
  // unmaps the file, releases and deletes the lock file and closes the data file. Later
  // operations fail with ErrDatabaseNotOpen; closing again returns ok.
  Error Close();

  // Starts a transaction. A write transaction waits for the one before it to end. The caller
  // ends it with Commit or Rollback (destroying an open Tx rolls it back).
  Result<std::unique_ptr<Tx>> Begin(bool writable);

  // Runs fn in a write transaction, committed when fn returns ok, rolled back otherwise.
  // Returns fn's error or the commit's.
  Error Update(const std::function<Error(Tx&)>& fn);
  // Runs fn in a read transaction, always rolled back afterwards. Returns fn's error.
  Error View(const std::function<Error(Tx&)>& fn);

  // Runs fn in the shared batched write: calls from several threads are gathered (up to
  // max_batch_size calls, or max_batch_delay after the first) into one write transaction. When
  // a call fails, the transaction is rolled back, that call is run again alone in a write
  // transaction of its own and the others are retried together; fn may therefore run more than
  // once and must give the same outcome each time. Blocks until fn's result is known.
  Error Batch(std::function<Error(Tx&)> fn);

  // The path given to Open.
  const std::string& Path() const;
  // The page size recorded in the file.
  uint32_t PageSize() const { return page_size_; }
  // Whether the DB was opened with Options::read_only.
  bool ReadOnly() const { return options_.read_only; }
  // Bytes of the file that are mapped and readable.
  uint64_t DataSize() const;
  // The mapped bytes of meta page slot (0 or 1), for checking; valid while the DB is open.
  const uint8_t* MappedMeta(int slot) const;

 private:
  friend class Tx;
  friend class Bucket;
  friend class Cursor;
  friend class Node;
  // The locks, the reader bookkeeping, the batch being gathered, and the steps of opening,
  // mapping and closing that take them (internal/db_state.h).
  struct State;

  DB(std::string path, const Options& options);
  // The page at id through the mapping, or ErrCorrupt when it lies outside the file.
  Result<const uint8_t*> MappedPage(uint64_t id, uint64_t hwm) const;
  Result<uint64_t> Allocate(Tx& tx, uint32_t count);
  // Checks, once per opening, that the free list read at opening names no page in use; no
  // page is taken from it, nor the end of the file cut, before.
  Error VerifyFreelistOnce(Tx& tx);
  void EndReadTx(Tx* tx);
  void EndWriteTx(Tx* tx, bool committed);
  // Lets the next writer in.
  void ReleaseWriter();
  // Whether the free list that a commit leaves, in a file of hwm used page slots, is worth a
  // compaction. Under the writer lock.
  bool WantsCompaction(uint64_t hwm) const;
  // Runs a compaction in a write transaction of its own, with the writer lock that the commit
  // before it kept, and releases that lock. A compaction that fails is rolled back, leaving the
  // state committed before it; it is only logged, as the commit before it has succeeded.
  void CompactHoldingWriter();

  // What transactions reach directly: the file, its mapping and page size, and, for the write
  // transaction under the writer lock, the committed meta and the free list (kept in state_).
  const std::unique_ptr<State> state_;
  Options options_;
  uint32_t page_size_ = 0;
  std::unique_ptr<File> file_;
  std::unique_ptr<Mapping> mapping_;
  uint64_t file_size_ = 0;  // file size recorded at the last growth synchronisation
  // Set when a commit failed in its meta write; later writes are refused.
  bool meta_write_failed_ = false;
  // One bit per page slot of the mapping: set once the page that starts there passed
  // CheckPageLayout, so that lookups pay for that walk over a page once per opening rather than
  // at every visit. Cleared for the slots a commit writes. Resized by Remap, when no read
  // transaction is open; the bits themselves are set by readers concurrently.
  std::unique_ptr<std::atomic<uint64_t>[]> laid_out_;
  uint64_t laid_out_slots_ = 0;
  bool LaidOut(uint64_t id) const {
    return id < laid_out_slots_ &&
           (laid_out_[id / 64].load(std::memory_order_relaxed) >> (id % 64) & 1) != 0;
  }
  void MarkLaidOut(uint64_t id) const {
    if (id < laid_out_slots_) {
      laid_out_[id / 64].fetch_or(uint64_t(1) << (id % 64), std::memory_order_relaxed);
    }
  }
  void ForgetLaidOut(uint64_t id, uint64_t n) const {
    for (uint64_t i = id; i < id + n && i < laid_out_slots_; i++) {
      laid_out_[i / 64].fetch_and(~(uint64_t(1) << (i % 64)), std::memory_order_relaxed);
    }
  }
  Meta& meta_;
  Freelist& freelist_;
};

}  // namespace moxel::storage::engine
