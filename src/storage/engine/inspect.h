// Looking at a store file's pages, for tools that show how a file is laid out (kvfile).
//
// Everything here reads inside a read transaction of the caller and changes nothing; the
// answers describe that transaction's snapshot. Use it on the transaction's thread. The page
// kinds and counts are the file format's own; what the engine does with them stays behind
// this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/error.h"

namespace moxel::storage::engine {

class Bucket;
class PageWalk;
class Tx;

// The snapshot's meta page and its free list.
struct FileInfo {
  uint32_t page_size = 0;
  uint64_t txid = 0;
  uint64_t high_water = 0;  // pages in use by the file, free ones included
  uint64_t freelist_page = 0;
  // The ids the free list holds, ascending; its error when it cannot be read.
  Result<std::vector<uint64_t>> free_pages = std::vector<uint64_t>();
};
// The meta of tx and its free list.
FileInfo Inspect(Tx& tx);

enum class PageKind { kBranch, kLeaf, kFreelist, kMeta, kUnknown };

// One page as its header describes it.
struct PageInfo {
  PageKind kind = PageKind::kUnknown;
  uint32_t count = 0;     // elements (or free ids)
  uint32_t overflow = 0;  // pages that follow it as part of it
};
// The page at id; an error when it lies outside the file.
Result<PageInfo> PageAt(Tx& tx, uint64_t id);

// The pages of bucket trees, each counted once however many buckets reach it.
struct TreePages {
  uint64_t branch = 0, leaf = 0, overflow = 0;
  uint64_t depth = 0;  // levels of the deepest tree
};
class TreeInspector {
 public:
  explicit TreeInspector(Tx& tx);
  ~TreeInspector();
  TreeInspector(const TreeInspector&) = delete;
  TreeInspector& operator=(const TreeInspector&) = delete;

  // Adds the pages of b's own tree (not those of its nested buckets) to pages. A page that any
  // tree of this inspector reached before is damage, and so is a tree deeper than a valid file
  // holds; stop, called once a page, may end the walk with its error. An inline bucket has no
  // pages of its own: it adds nothing.
  Error AddTree(Bucket& b, TreePages& pages, const std::function<Error()>& stop);

 private:
  std::unique_ptr<PageWalk> walk_;
};

}  // namespace moxel::storage::engine
