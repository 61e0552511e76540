// Compaction: live pages near the end of the file are written again into free pages lower
// down, so that the end of the file becomes free and leaves the free list at the next commit.
//
// A transaction that rewrites much of a tree frees the old copy of every page it touched, and
// cannot reuse them itself; the free list, which every commit writes whole, then names a large
// share of the file. Moving a page is an ordinary copy-on-write change: the page's node (and
// with it every node on its path from the bucket root, as any change would) is read into the
// transaction, and spilling writes it into the first free pages, the lowest ones; its old slot
// becomes pending like any replaced page, free once no reader can see it. So a compaction is
// as crash-safe as any other commit, and a reader's snapshot keeps its pages.
#include <algorithm>
#include <string>
#include <vector>

#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/internal/db_state.h"
#include "storage/engine/internal/freelist.h"
#include "storage/engine/internal/node.h"
#include "storage/engine/internal/tx_state.h"
#include "storage/engine/internal/walk.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine {
namespace {

// A page of the committed state, in the order of a walk that reaches parents first.
struct PageRec {
  uint64_t id = 0;
  uint32_t pages = 1;   // with its overflow
  uint32_t index = 0;   // its element in the parent branch page
  uint32_t bucket = 0;  // the bucket whose tree it is in
  bool bucket_root = false;
  // The page that refers to this one: its parent branch, or for a bucket's root the leaf that
  // holds the bucket's record; -1 for the root bucket's root.
  int64_t up = -1;
  uint64_t last() const { return id + pages - 1; }
};

struct BucketRec {
  uint32_t parent = 0;  // the bucket that holds it (bucket 0, the root, holds itself)
  std::string name;
};

class Planner {
 public:
  explicit Planner(Tx& tx) : walk_(tx) {}

  Error Walk(uint64_t root) {
    buckets_.push_back({});
    return Descend(root, -1, 0, 0, true, 1, 0);
  }

  std::vector<PageRec> pages;

  const std::vector<BucketRec>& buckets() const { return buckets_; }

 private:
  Error Descend(uint64_t id, int64_t up, uint32_t index, uint32_t bucket, bool bucket_root,
                int level, int nesting) {
    auto p = walk_.ClaimNode(id, level, nesting);
    if (!p) return p.error();
    const uint16_t flags = p->flags();
    const size_t count = p->count();
    const auto me = static_cast<int64_t>(pages.size());
    pages.push_back({id, p->overflow() + 1, index, bucket, bucket_root, up});
    for (size_t i = 0; i < count; i++) {
      if (flags == kBranchPage) {
        if (Error err = Descend(p->branch_pgid(i), me, static_cast<uint32_t>(i), bucket, false,
                                level + 1, nesting)) {
          return err;
        }
        continue;
      }
      if ((p->leaf_flags(i) & kBucketLeafFlag) == 0) continue;
      auto child = walk_.NestedRoot(*p, id, i);
      if (!child) return child.error();
      if (*child == 0) continue;  // inline: no pages of its own
      buckets_.push_back({bucket, std::string(p->leaf_key(i))});
      if (Error err = Descend(*child, me, 0, static_cast<uint32_t>(buckets_.size() - 1), true, 1,
                              nesting + 1)) {
        return err;
      }
    }
    return {};
  }

  PageWalk walk_;
  std::vector<BucketRec> buckets_;
};

}  // namespace

Result<bool> Tx::Compact() {
  DB& db = *state_->db;
  Freelist& fl = db.freelist_;
  const uint64_t hwm = state_->meta.hwm;
  const size_t free_ids = fl.Count();
  if (Error err = db.VerifyFreelistOnce(*this)) return Fail(err);

  // The free list this transaction writes goes into free pages low in the file, set aside
  // first: at the end it would hold the end of the file, which the next commit could not cut.
  // Moving a page takes one free id and gives one back, so the list keeps about its length.
  auto old_list = Page(state_->meta.freelist);
  if (!old_list) return Fail(old_list.error());
  const uint64_t listed = free_ids + old_list->overflow() + 1 + 16;
  const auto run_pages = static_cast<uint32_t>(Freelist::PagesFor(listed, db.page_size_));
  const uint64_t run = fl.Allocate(run_pages);
  if (run != 0) {
    state_->allocated.emplace_back(run, run_pages);
    fl.Born(state_->meta.txid, run, run_pages);
    state_->list_run = {run, run_pages};
  }

  Planner plan(*this);
  if (Error err = plan.Walk(state_->meta.root)) return Fail(err);
  std::vector<PageRec>& pages = plan.pages;

  // below[r]: the last slot of any page beneath page r (0 when none); parents come first in the
  // walk, so one pass from the end carries each page up to all of its ancestors.
  std::vector<uint64_t> below(pages.size(), 0);
  for (size_t r = pages.size(); r-- > 0;) {
    if (pages[r].up >= 0) {
      uint64_t& b = below[static_cast<size_t>(pages[r].up)];
      b = std::max({b, below[r], pages[r].last()});
    }
  }
  // For a cut c, the pages that have to be written below it: those that reach c or past it
  // move, and every page above one that moves is written again where it is allocated. Both are
  // counted per c with a difference array; the sum only falls as c rises.
  // A node of several pages needs free pages side by side, and may be split into more pages
  // than it had: it is counted three times over.
  std::vector<int64_t> need(hwm + 2, 0);
  for (size_t r = 0; r < pages.size(); r++) {
    const PageRec& p = pages[r];
    const int64_t moving = p.pages > 1 ? 3 * int64_t(p.pages) : 1;
    need[0] += moving;
    need[p.last() + 1] -= moving;
    if (below[r] > p.last()) {
      need[p.last() + 1] += p.pages;
      need[below[r] + 1] -= p.pages;
    }
  }
  // The lowest cut whose moves fit into the free pages below it, with a few to spare: the free
  // pages below the cut that the moves leave stay in the list.
  const std::vector<uint64_t>& free = fl.FreeIds();
  uint64_t cut = hwm;
  int64_t needed = 0;
  size_t avail = 0;  // free ids below c
  for (uint64_t c = 0; c <= hwm; c++) {
    needed += need[c];
    while (avail < free.size() && free[avail] < c) avail++;
    if (c >= 2 && needed + 8 <= static_cast<int64_t>(avail)) {
      cut = c;
      break;
    }
  }
  if (run != 0) cut = std::max(cut, run + run_pages);
  // Worth a commit only when it frees at least half of what the list holds.
  if (cut >= hwm || 2 * (hwm - cut) < free_ids) return false;

  // Read into nodes every page that reaches the cut, with its path; spilling writes them all.
  std::vector<Node*> nodes(pages.size(), nullptr);
  std::vector<engine::Bucket*> buckets(plan.buckets().size(), nullptr);
  buckets[0] = state_->root.get();
  auto bucket_of = [&](auto& self, uint32_t b) -> Result<engine::Bucket*> {
    if (buckets[b] != nullptr) return buckets[b];
    auto parent = self(self, plan.buckets()[b].parent);
    if (!parent) return parent;
    auto child = (*parent)->NestedBucket(plan.buckets()[b].name);
    if (!child) return child;
    buckets[b] = *child;
    return *child;
  };
  auto node_of = [&](auto& self, size_t r) -> Result<Node*> {
    if (nodes[r] != nullptr) return nodes[r];
    const PageRec& p = pages[r];
    Result<Node*> n = nullptr;
    if (p.bucket_root) {
      auto b = bucket_of(bucket_of, p.bucket);
      if (!b) return Fail(b.error());
      if ((*b)->root_ != p.id) {
        return Fail(ErrCorrupt.New("page %d: bucket root changed while compacting", p.id));
      }
      n = (*b)->NodeFor(p.id, nullptr);
    } else {
      auto parent = self(self, static_cast<size_t>(p.up));
      if (!parent) return parent;
      n = (*parent)->ChildAt(p.index);
    }
    if (!n) return n;
    if ((*n)->pgid != p.id) {
      return Fail(ErrCorrupt.New("page %d: its parent names page %d", p.id, (*n)->pgid));
    }
    nodes[r] = *n;
    return n;
  };
  for (size_t r = 0; r < pages.size(); r++) {
    if (pages[r].last() < cut) continue;
    auto n = node_of(node_of, r);
    if (!n) return Fail(n.error());
  }
  return true;
}

}  // namespace moxel::storage::engine
