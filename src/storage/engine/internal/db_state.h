// DB::State: what an open DB keeps beside the fields its transactions reach.
//
// Lock order: writer before meta_mu before mmap_mu; batch_mu is taken alone. A write
// transaction holds writer from Begin to its end; a read transaction is counted in open_reads
// and its id is in readers from Begin to its end, so that remapping waits for it and the free
// list keeps the pages it may still read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "storage/engine/db.h"
#include "storage/engine/internal/freelist.h"
#include "storage/engine/internal/meta.h"

namespace moxel::storage::engine {

struct DB::State {
  struct BatchCall;
  struct BatchRun;

  State(DB& db, std::string path, Env* env)
      : db(db), path(std::move(path)), lock_path(this->path + ".lock"), env(env) {}

  // Opens or creates the file, takes its locks, chooses the meta and loads the free list.
  Error Open();
  // The steps of Open, in order. Opens the file (creating it whole if missing and writable)
  // and takes its locks.
  Error OpenLocked();
  // Replaces an empty file found in place by a new store, through a temporary file and a
  // rename, and locks the new file.
  Error SetUpEmptyFile();
  // The page size: the one the meta page records when it can be trusted, else the system's.
  Error ReadPageSize();
  // Reads and checks both metas and keeps the newest sound one, refusing a high-water mark
  // past the end of a file of file_size bytes.
  Error ChooseMeta(uint64_t file_size);
  // Reads the mapped free list and checks that it names only pages inside the file.
  Error LoadFreelist();
  // A new file: both metas, an empty free list and an empty root leaf, then zeros.
  Result<std::vector<uint8_t>> InitialPages() const;
  Error AcquireLock();
  // Maps the file anew, at least min_size bytes, once no read transaction is open.
  Error Remap(uint64_t min_size);
  // Frees the lock, the mapping and the file after Open failed or at close.
  Error Release();
  void BatchThread(std::shared_ptr<BatchRun> run);
  void RunBatch(BatchRun& run);

  DB& db;
  const std::string path;
  const std::string lock_path;
  Env* const env;
  std::unique_ptr<FileLock> lock;
  // Bytes of the mapping that lie inside the file (all of it unless read-only).
  uint64_t data_size = 0;

  // Held by the write transaction from Begin to its end.
  std::mutex writer;
  // Set, under writer, once the free list read at opening was found not to name a page in use.
  // Until then no page is taken from it; afterwards this DB's own commits keep it so. Once per
  // opening, not per commit: on a large file the walk costs more than a commit itself.
  bool freelist_verified = false;
  // Under writer: a compaction that moved too little, or failed, is tried again only once the
  // free list has grown to this many ids.
  size_t compact_retry_at = 0;
  // ... or once no reader is open, when readers held free pages back at the last try.
  bool compact_held_by_readers = false;

  // Guards open, meta, readers and the free list's release step.
  std::mutex meta_mu;
  bool open = false;
  Meta meta;
  std::multiset<uint64_t> readers;  // ids of the open read transactions
  // Guards the mapping; remapping waits until open_reads is 0.
  std::mutex mmap_mu;
  std::condition_variable mmap_cv;
  int open_reads = 0;

  Freelist freelist;

  std::mutex batch_mu;
  std::condition_variable batch_cv;
  std::shared_ptr<BatchRun> batch;  // the batch that new calls join
  int batch_threads = 0;            // running batch threads, awaited by the destructor
  int batches_running = 0;          // batches that fired and have not finished
  // Whether a write transaction is open; set under writer, read by gathering batches, which
  // fire at once when nothing is being written (EndWriteTx wakes them).
  std::atomic<bool> writing{false};
};

}  // namespace moxel::storage::engine
