/*
 * Checks that the pages of a store file fit together as one transaction sees them. A PageWalk goes
 * depth first from a root page, marks the pages it reaches in a bitmap and hands branches and
 * leaves to an optional visitor. VerifyFreelist walks the root bucket with everything nested in
 * it, then holds the free list against the same bitmap, so the walk has to come first.
 * CheckPageLayout looks inside a single page and follows no links.
 */
#include "storage/engine/internal/walk.h"

#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/internal/freelist.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine {
namespace {

// Deepest tree of one bucket a valid file can hold.
constexpr int kMaxLevels = 64;

}  // namespace

// Page 5 with overflow 2 takes pages 5, 6 and 7. They are marked in a second loop, once the whole
// run was found free, so a refused claim leaves no marks behind. Nothing here clears a mark, so a
// cycle or a page shared by two trees ends in an error.
Result<PageView> PageWalk::Claim(uint64_t id) {
  auto p = tx_.Page(id);
  if (!p) return p;
  if (reached_.size() < tx_.meta().hwm) reached_.resize(tx_.meta().hwm, false);
  const uint64_t end = id + uint64_t(p->overflow()) + 1;
  for (uint64_t i = id; i < end; i++) {
    if (reached_[i]) {
      if (i == id) return Fail(ErrCorrupt.New("page %d: reached twice", id));
      return Fail(ErrCorrupt.New("page %d: its overflow reaches page %d, which is in use", id, i));
    }
  }
  for (uint64_t i = id; i < end; i++) reached_[i] = true;
  return p;
}

Error PageWalk::Tree(uint64_t root, bool nested, const Visit& fn) {
  return Descend(root, nested, 1, 1, 0, fn);
}

// Both depth limits are tested before the claim, which bounds the recursion of Descend.
Result<PageView> PageWalk::ClaimNode(uint64_t id, int tree_level, int nesting) {
  if (tree_level > kMaxLevels) {
    return Fail(ErrCorrupt.New("page %d: tree deeper than %d levels", id, kMaxLevels));
  }
  if (nesting > kMaxNesting) {
    return Fail(ErrNestingTooDeep.New("page %d: more than %d levels below the root bucket", id,
                                      kMaxNesting));
  }
  auto p = Claim(id);
  if (!p) return p;
  const uint16_t flags = p->flags();
  if (flags != kBranchPage && flags != kLeafPage) {
    return Fail(ErrCorrupt.New("page %d: type 0x%02x is neither branch nor leaf", id, flags));
  }
  const uint64_t avail = uint64_t(p->overflow() + 1) * tx_.db().PageSize();
  // Descend indexes elements up to count without a check of its own, so the element table has to
  // fit.
  if (kPageHeaderSize + p->count() * kElementSize > avail) {
    return Fail(ErrCorrupt.New("page %d: %d elements do not fit", id, p->count()));
  }
  return p;
}

// The root page id is the first 8 bytes of the bucket record. The element's end is checked before
// its value is read, and the value's length before the id is loaded.
Result<uint64_t> PageWalk::NestedRoot(PageView leaf, uint64_t id, size_t i) const {
  const uint64_t avail = uint64_t(leaf.overflow() + 1) * tx_.db().PageSize();
  if (leaf.elem_end(i, true) > avail) {
    return Fail(ErrCorrupt.New("page %d: element %d runs off the page", id, i));
  }
  std::string_view v = leaf.leaf_value(i);
  if (v.size() < kBucketRecordSize) {
    return Fail(ErrCorrupt.New("page %d: bucket record of %d bytes", id, v.size()));
  }
  return Load64(reinterpret_cast<const uint8_t*>(v.data()));
}

// Visits a page before its children. level counts on through nested buckets, while tree_level
// starts again at 1 in each and nesting grows by one. With a root branch over leaves, a bucket
// found in such a leaf has its root page at level 3, tree_level 1, nesting 1.
Error PageWalk::Descend(uint64_t id, bool nested, int level, int tree_level, int nesting,
                        const Visit& fn) {
  auto p = ClaimNode(id, tree_level, nesting);
  if (!p) return p.error();
  const bool leaf = p->flags() == kLeafPage;
  const size_t count = p->count();
  if (fn) {
    if (Error err = fn(id, *p, level)) return err;
  }
  if (leaf && !nested) return {};
  for (size_t i = 0; i < count; i++) {
    if (!leaf) {
      if (Error err = Descend(p->branch_pgid(i), nested, level + 1, tree_level + 1, nesting, fn)) {
        return err;
      }
      continue;
    }
    if ((p->leaf_flags(i) & kBucketLeafFlag) == 0) continue;
    auto child = NestedRoot(*p, id, i);
    if (!child) return child.error();
    // An inline bucket has no pages of its own.
    if (*child == 0) continue;
    if (Error err = Descend(*child, nested, level + 1, 1, nesting + 1, fn)) return err;
  }
  return {};
}

// The elements' data must lie back to back, straight after the element table and in element order.
// Here nested means that the page hangs below a branch; a root page may be empty.
Error CheckPageLayout(PageView p, uint64_t avail, uint64_t pgid, bool nested) {
  const bool leaf = p.flags() == kLeafPage;
  const size_t count = p.count();
  if (count == 0 && nested) {
    return ErrCorrupt.New("page %d: a %s below a branch holds no elements", pgid,
                          leaf ? "leaf" : "branch");
  }
  uint64_t end = kPageHeaderSize + uint64_t(count) * kElementSize;
  std::string_view prev;
  for (size_t i = 0; i < count; i++) {
    const uint8_t* e = p.elem(i);
    const uint64_t off = kPageHeaderSize + i * kElementSize;
    // Offsets count from the element's own header, not from the page start.
    const uint64_t start = off + (leaf ? Load32(e + 4) : Load32(e));
    const uint64_t ksize = leaf ? Load32(e + 8) : Load32(e + 4);
    if (start != end) {
      return ErrCorrupt.New(
          "page %d: the data of element %d is not where the element before it "
          "ends (%s of %d bytes)",
          pgid, i, start > end ? "gap" : "overlap", start > end ? start - end : end - start);
    }
    // If the table ends at byte 48 and element 0 has a 3-byte key and a 5-byte value, element 1
    // must start at 56. Room after the last element is accepted.
    end = start + ksize + (leaf ? Load32(e + 12) : 0);
    if (end > avail) return ErrCorrupt.New("page %d: element %d runs off the page", pgid, i);
    if (ksize == 0) return ErrCorrupt.New("page %d: element %d has an empty key", pgid, i);
    // Flags beyond the nested-bucket bit mean nothing the format knows.
    if (leaf && (Load32(e) & ~kBucketLeafFlag) != 0) {
      return ErrCorrupt.New("page %d: element %d has unknown flags 0x%02x", pgid, i, Load32(e));
    }
    const std::string_view key(reinterpret_cast<const char*>(p.p + start), ksize);
    if (i > 0 && key <= prev) {
      return ErrCorrupt.New("page %d: the key of element %d does not increase on the key before it",
                            pgid, i);
    }
    prev = key;
  }
  return {};
}

Error VerifyFreelist(Tx& tx) {
  const Meta& m = tx.meta();
  // The commit writes its meta into the page its id gives, which must be the page of the
  // older state: were the pages swapped, it would overwrite the current state's meta, and a
  // torn write would leave only an older state whose pages may since have been reused.
  const uint64_t current = m.txid - 1;
  // In transaction 8 the current state is 7, which must be in meta page 1 because the commit will
  // write page 0.
  const Meta held = Meta::Decode(tx.db().MappedMeta(static_cast<int>(current % 2)));
  if (held.txid != current) {
    return ErrCorrupt.New(
        "page %d: meta page of transaction %d is not in page %d, where its id puts it",
        1 - current % 2, current, current % 2);
  }
  PageWalk walk(tx);
  // Claimed ahead of the tree, so a tree that links to the free list's pages, or a list that names
  // them, fails.
  auto fl = walk.Claim(m.freelist);
  if (!fl) return fl.error();
  if (Error err = walk.Tree(m.root, true, nullptr)) return err;
  auto ids = ReadFreelistPage(fl->p, uint64_t(fl->overflow() + 1) * tx.db().PageSize());
  if (!ids) return ids.error();
  uint64_t prev = 0;
  for (uint64_t id : *ids) {
    if (id < 2 || id >= m.hwm) {
      return ErrCorrupt.New("page %d: free list names page %d outside the data pages 2 to %d",
                            m.freelist, id, m.hwm - 1);
    }
    if (id == prev) {
      return ErrCorrupt.New("page %d: free list names page %d twice", m.freelist, id);
    }
    if (id < prev) {
      return ErrCorrupt.New("page %d: free list is not in ascending order at page %d", m.freelist,
                            id);
    }
    // A page that is neither reached nor listed raises no error here.
    if (walk.Reached(id)) {
      return ErrCorrupt.New("page %d: free list names page %d, which is in use", m.freelist, id);
    }
    prev = id;
  }
  return {};
}

}  // namespace moxel::storage::engine
