// Tx::State: what a transaction holds, reached by the engine's own classes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "storage/engine/bucket.h"
#include "storage/engine/internal/inode_list.h"
#include "storage/engine/internal/meta.h"
#include "storage/engine/internal/node.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine {

struct Tx::State {
  State(DB* db, bool writable) : db(db), writable(writable) {}

  DB* const db;
  const bool writable;
  bool closed = false;
  Meta meta;
  std::unique_ptr<engine::Bucket> root;
  ByteArena arena;  // the keys and values of nodes
  std::deque<std::unique_ptr<Node>> nodes;
  std::map<uint64_t, std::vector<uint8_t>> dirty;  // page id -> its page(s), not yet written
  size_t dirty_bytes = 0;
  std::vector<std::pair<uint64_t, uint32_t>> allocated;       // runs taken from the free list
  std::vector<std::unique_ptr<engine::Bucket>> dead_buckets;  // deleted, kept until the end
  // A compaction, which commits without starting another one.
  bool compacting = false;
  // Set by a commit that hands the writer lock on to a compaction instead of releasing it.
  bool keep_writer = false;
  // A run of free pages set aside for the free list that this transaction writes (id, pages);
  // none when the count is 0.
  std::pair<uint64_t, uint32_t> list_run{0, 0};
  // Whether this transaction made the file longer, and its sizes before (file, and the size
  // recorded at the last growth sync).
  bool grew_file = false;
  uint64_t size_before_growth = 0;
  uint64_t file_size_before_growth = 0;
};

}  // namespace moxel::storage::engine
