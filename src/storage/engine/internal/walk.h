// PageWalk: a walk over the pages of a file that visits each page slot at most once.
//
// Every walker that follows page ids through a whole tree (statistics, deleting a bucket, the
// check of the free list before a write) goes through one PageWalk, so that a file whose
// branches name a page twice, or whose page overflows into a neighbour, is refused instead of
// walked for ever. A PageWalk belongs to one transaction and its thread.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "storage/engine/internal/page.h"

namespace moxel::storage::engine {

class Tx;

class PageWalk {
 public:
  explicit PageWalk(Tx& tx) : tx_(tx) {}

  // The page at id, its slots (overflow included) marked as reached. ErrCorrupt when a slot was
  // reached before in this walk, or the page lies outside the file.
  Result<PageView> Claim(uint64_t id);
  // Calls fn (when set) for every page of the tree whose root is root, parents before children,
  // level 1 being the root. With nested, the page trees of nested buckets follow their leaf.
  // ErrCorrupt for a page reached twice, of a type other than branch or leaf, or a tree deeper
  // than any valid file holds; ErrNestingTooDeep for buckets nested past kMaxNesting.
  using Visit = std::function<Error(uint64_t id, PageView page, int level)>;
  Error Tree(uint64_t root, bool nested, const Visit& fn);
  // Claim for a page of a tree: tree_level is its level in its bucket's tree (1 for the root)
  // and nesting the buckets entered below the walk's root. ErrCorrupt for a tree deeper than any
  // valid file holds, a page of a type other than branch or leaf, or one whose element array
  // does not fit it; ErrNestingTooDeep for buckets nested past kMaxNesting.
  Result<PageView> ClaimNode(uint64_t id, int tree_level, int nesting);
  // The root page of the nested bucket whose record is the value of leaf element i of the page
  // at id (0 for an inline bucket); ErrCorrupt when the record does not fit the page or is
  // short.
  Result<uint64_t> NestedRoot(PageView leaf, uint64_t id, size_t i) const;
  // Whether the walk reached the slot id.
  bool Reached(uint64_t id) const { return id < reached_.size() && reached_[id]; }

 private:
  // level counts every page on the way down; tree_level those of the current bucket, and
  // nesting the buckets entered below the walk's root.
  Error Descend(uint64_t id, bool nested, int level, int tree_level, int nesting, const Visit& fn);

  Tx& tx_;
  std::vector<bool> reached_;
};

// Before the first allocation of a write transaction: the free list that the committed meta
// names must hold ascending, distinct ids of data pages that no tree reaches, or pages still in
// use would be handed out and overwritten; and the committed meta must sit in the page its id
// gives, so that the commit's meta write goes over the older state. ErrCorrupt, saying what is
// wrong, otherwise.
Error VerifyFreelist(Tx& tx);

}  // namespace moxel::storage::engine
