#include "storage/engine/cursor.h"

#include <algorithm>
#include <cstring>

#include "storage/engine/bucket.h"
#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/internal/node.h"
#include "storage/engine/internal/tx_state.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine {
namespace {

// The key of element i of a page whose element headers were checked to fit in avail bytes:
// empty when the element runs past avail or its key is empty, the two faults CheckElement
// names. Reads each field once, as a search compares at every step.
inline std::string_view CheckedKey(const PageView& page, size_t i, bool leaf, uint64_t avail) {
  const uint8_t* e = page.elem(i);
  const uint64_t off = kPageHeaderSize + i * kElementSize;
  uint64_t pos, size, end;
  if (leaf) {
    pos = Load32(e + 4);
    size = Load32(e + 8);
    end = off + pos + size + Load32(e + 12);
  } else {
    pos = Load32(e);
    size = Load32(e + 4);
    end = off + pos + size;
  }
  if (end > avail || size == 0) return {};
  return {reinterpret_cast<const char*>(e + pos), size};
}

// The order of a against b (negative, zero or positive, as string_view::compare), eight bytes
// at a time. Every step of a walk compares the key it reached with the one before it, and the
// library's memcmp, called for each of these short compares, stalled on keys read through the
// mapping for longer than the rest of the step; random keys, as most are, differ in their first
// eight bytes and so are ordered by one comparison of two words.
inline int CompareKeys(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
  }
  for (; i < n; i++) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Asks for the key of leaf element i to be fetched into the cache, when the page has one. The
// element headers lie together at the start of a page, but each key lies beside its value, a
// cache line or more from the next one, so a walk that compares each key with the one before
// it would otherwise wait on memory at every step. A prefetch never faults, so the offset read
// here needs no check; the element is checked as usual when the walk reaches it.
inline void PrefetchLeafKey(const PageView& page, int count, int i) {
  if (i < 0 || i >= count) return;
  const uint8_t* e = page.elem(static_cast<size_t>(i));
  __builtin_prefetch(e + Load32(e + 4));
}

// How many bytes of a page's element array a search asks for at once.
constexpr size_t kPrefetchedElements = 1024;

// How many elements ahead of its position a walk asks for keys.
constexpr int kPrefetchAhead = 4;

}  // namespace

int Cursor::Ref::count() const {
  return node != nullptr ? static_cast<int>(node->inodes.size()) : page.count();
}

bool Cursor::Ref::leaf() const { return node != nullptr ? node->leaf : page.flags() == kLeafPage; }

Error Cursor::CheckElement(const Ref& ref, int i) const {
  if (ref.node != nullptr) return {};
  const size_t e = static_cast<size_t>(i);
  if (ref.page.elem_end(e, ref.leaf()) > ref.avail) {
    return ErrCorrupt.New("page %d: element %d runs off the page", ref.pgid, i);
  }
  // An empty key would read as the end of the bucket and cut a listing short.
  if ((ref.leaf() ? ref.page.leaf_key(e) : ref.page.branch_key(e)).empty()) {
    return ErrCorrupt.New("page %d: element %d has an empty key", ref.pgid, i);
  }
  return {};
}

void Cursor::BeginWalk(int direction) {
  if (walk_direction_ == direction) return;
  walk_direction_ = direction;
  walked_ = stack_.size();
}

Error Cursor::PushWalked(uint64_t pgid) {
  // A walk in one direction reaches each page of a sound tree once, so one that has reached
  // more pages than the file holds has reached some page twice: a branch names a page again.
  if (walk_direction_ != 0 && ++walked_ > bucket_->tx_->meta().hwm) {
    return ErrCorrupt.New("page %d: reached twice (the walk met more pages than the file holds)",
                          pgid);
  }
  return Push(pgid);
}

Result<Item> Cursor::Step(int direction) {
  // The key moved from; none when the position is off either end or was refused.
  std::string_view from = checked_ ? Current().key : std::string_view();
  checked_ = false;
  Error err = direction > 0 ? GoNext() : GoPrev();
  if (!err) err = CheckCurrent();
  if (err) return Fail(err);
  if (const Ref& top = stack_.back(); top.node == nullptr && top.page.flags() == kLeafPage) {
    const int count = top.page.count();
    if (top.index == (direction > 0 ? 0 : count - 1)) {
      // Just arrived on this leaf: the keys between here and the distance too.
      for (int k = 1; k < kPrefetchAhead; k++) {
        PrefetchLeafKey(top.page, count, top.index + direction * k);
      }
    }
    PrefetchLeafKey(top.page, count, top.index + direction * kPrefetchAhead);
  }
  Raw to = Current();
  if (!from.empty() && !to.key.empty() &&
      (direction > 0 ? CompareKeys(from, to.key) >= 0 : CompareKeys(from, to.key) <= 0)) {
    // Keys are bytes of any kind, so the message names their place rather than them.
    return Fail(ErrCorrupt.New("page %d: the key of element %d does not %s on the key before it",
                               stack_.back().pgid, stack_.back().index,
                               direction > 0 ? "increase" : "decrease"));
  }
  checked_ = true;
  return ToItem(to);
}

Error Cursor::Push(uint64_t pgid) {
  if (stack_.full()) {
    // Deepest tree a valid file can hold; anything deeper is a cycle.
    return ErrCorrupt.New("page %d: tree deeper than %d levels", pgid, Path::kCapacity);
  }
  // Built in place and dropped again when refused, so that the path holds checked pages only.
  Ref& ref = stack_.push();
  auto refuse = [this](Error err) {
    stack_.resize(stack_.size() - 1);
    return err;
  };
  ref.pgid = pgid;
  // A read that meets only mapped pages (no nodes, no changed pages) takes the page straight
  // from the mapping when it passes every check that the way through PageNode below makes;
  // anything else, a refusal above all, goes that way, which names the fault.
  const Bucket& b = *bucket_;
  const Tx& tx = *b.tx_;
  if (b.root_ != 0 && b.nodes_.empty() && tx.state_->dirty.empty()) {
    const DB& db = *tx.state_->db;
    const uint64_t hwm = tx.state_->meta.hwm, ps = db.page_size_, data_size = db.DataSize();
    if (pgid >= 2 && pgid < hwm && (pgid + 1) * ps <= data_size) {
      const PageView v{db.mapping_->data() + pgid * ps};
      const uint64_t end = pgid + uint64_t(v.overflow()) + 1;
      const uint64_t avail = (end - pgid) * ps;
      const uint16_t flags = v.flags();
      if (v.id() == pgid && end <= hwm && end * ps <= data_size &&
          (flags == kLeafPage || (flags == kBranchPage && v.count() > 0)) &&
          kPageHeaderSize + uint64_t(v.count()) * kElementSize <= avail) {
        ref.page = v;
        ref.avail = avail;
        // What Admit does for a search through pages whose layout was checked before, the
        // parent a page too since the bucket has no nodes: only the range to pass on.
        if (searching_ && v.count() > 0 && db.LaidOut(pgid)) {
          ref.lo = {};
          ref.hi = {};
          if (stack_.size() > 1) {
            const Ref& parent = stack_[stack_.size() - 2];
            const size_t i = static_cast<size_t>(parent.index);
            if (i > 0 || flags == kLeafPage) ref.lo = parent.page.branch_key(i);
            ref.hi = parent.hi;
            if (i + 1 < parent.page.count()) {
              const std::string_view next = parent.page.branch_key(i + 1);
              if (ref.hi.empty() || CompareKeys(next, ref.hi) < 0) ref.hi = next;
            }
          }
          return {};
        }
        if (Error err = Admit(ref, true)) return refuse(err);
        return {};
      }
    }
  }
  if (Error err = bucket_->PageNode(pgid, &ref.page, &ref.node)) return refuse(err);
  if (ref.node == nullptr) {
    ref.avail = bucket_->root_ == 0
                    ? bucket_->inline_size_
                    : uint64_t(ref.page.overflow() + 1) * bucket_->tx_->db().PageSize();
    if (kPageHeaderSize + uint64_t(ref.page.count()) * kElementSize > ref.avail) {
      return refuse(ErrCorrupt.New("page %d: %d elements do not fit", pgid, ref.page.count()));
    }
  }
  if (!ref.leaf() && ref.count() == 0) return refuse(ErrCorrupt.New("page %d: empty branch", pgid));
  const DB& db = *bucket_->tx_->state_->db;
  const bool mapped = ref.node == nullptr && bucket_->root_ != 0 &&
                      ref.page.p == db.mapping_->data() + pgid * db.page_size_;
  if (Error err = Admit(ref, mapped)) return refuse(err);
  return {};
}

Error Cursor::Admit(Ref& ref, bool mapped) {
  const bool nested = stack_.size() > 1;
  const Ref* parent = nested ? &stack_[stack_.size() - 2] : nullptr;
  // The range the parent gives this page: from the separator that leads here up to the next
  // one, or to the end of the parent's own range.
  std::string_view& lo = ref.lo;
  lo = {};
  ref.hi = {};
  if (parent != nullptr) {
    const size_t i = static_cast<size_t>(parent->index);
    const size_t n = static_cast<size_t>(parent->count());
    auto key = [parent](size_t k) {
      return parent->node != nullptr ? parent->node->inodes[k].key : parent->page.branch_key(k);
    };
    lo = key(i);
    ref.hi = parent->hi;
    if (i + 1 < n && (ref.hi.empty() || CompareKeys(key(i + 1), ref.hi) < 0)) ref.hi = key(i + 1);
    // A branch's first separator may lie below the one its parent knows it by: searches send
    // every key smaller than it there anyway.
    if (i == 0 && !ref.leaf()) lo = {};
  }
  // Nodes were checked when they were read, and may hold keys put in this transaction.
  if (ref.node != nullptr) return {};
  const int count = ref.page.count();
  const DB& db = *bucket_->tx_->state_->db;
  if (count == 0) {
    if (nested) return ErrCorrupt.New("page %d: a page below a branch holds no elements", ref.pgid);
    return {};
  }
  if (!mapped || !db.LaidOut(ref.pgid)) {
    if (Error err = CheckPageLayout(ref.page, ref.avail, ref.pgid, nested)) return err;
    if (mapped) db.MarkLaidOut(ref.pgid);
  }
  // A search checks the keys beside the place it reaches instead (Search): the ones it has
  // read already, where these two would cost a trip to memory each.
  if (parent == nullptr || searching_) return {};
  const bool leaf = ref.leaf();
  auto key = [&](int k) {
    return leaf ? ref.page.leaf_key(static_cast<size_t>(k))
                : ref.page.branch_key(static_cast<size_t>(k));
  };
  if ((!lo.empty() && CompareKeys(key(0), lo) < 0) ||
      (!ref.hi.empty() && CompareKeys(key(count - 1), ref.hi) >= 0)) {
    return ErrCorrupt.New("page %d: keys lie outside the range its branch page %d gives", ref.pgid,
                          parent->pgid);
  }
  return {};
}

Error Cursor::Search(std::string_view k, uint64_t pgid) {
  searching_ = true;
  Error err = Descend(k, pgid);
  searching_ = false;
  return err;
}

Error Cursor::Beside(const Ref& ref, int lo) const {
  // The keys on either side of the place reached must lie in the range the parents give this
  // page: a page holding other keys (two children swapped, a separator changed) would answer
  // for keys it does not hold. In a leaf that is the key before the place and the one at it;
  // in a branch the separator taken.
  const bool leaf = ref.leaf();
  auto outside = [&](int i) {
    const std::string_view key = leaf ? ref.page.leaf_key(static_cast<size_t>(i))
                                      : ref.page.branch_key(static_cast<size_t>(i));
    return (!ref.lo.empty() && CompareKeys(key, ref.lo) < 0) ||
           (!ref.hi.empty() && CompareKeys(key, ref.hi) >= 0);
  };
  const bool bad =
      leaf ? (lo > 0 && outside(lo - 1)) || (lo < ref.count() && outside(lo)) : outside(lo);
  if (!bad) return {};
  return ErrCorrupt.New("page %d: keys lie outside the range its branch page %d gives", ref.pgid,
                        stack_[stack_.size() - 2].pgid);
}

Error Cursor::Descend(std::string_view k, uint64_t pgid) {
  while (true) {
    if (Error err = Push(pgid)) return err;
    Ref& ref = stack_.back();
    int count = ref.count();
    // First element whose key is not less than k.
    int lo = 0;
    bool exact = false;
    if (ref.node != nullptr) {
      size_t i = ref.node->inodes.LowerBound(k);
      exact = i < ref.node->inodes.size() && ref.node->inodes[i].key == k;
      lo = static_cast<int>(i);
    } else {
      const bool leaf = ref.leaf();
      // The search's probes read element headers spread over the page's element array, each
      // a trip to memory that waits on the one before; asked for together, the lines arrive
      // side by side. A prefetch never faults, so the checked count bounds it only for cost.
      {
        const uint8_t* first = ref.page.elem(0);
        const size_t bytes = std::min<size_t>(size_t(count) * kElementSize, kPrefetchedElements);
        for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(first + off);
      }
      int hi = count;
      while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        std::string_view key = CheckedKey(ref.page, static_cast<size_t>(mid), leaf, ref.avail);
        if (key.empty()) return CheckElement(ref, mid);
        int c = CompareKeys(key, k);
        if (c < 0) {
          lo = mid + 1;
        } else {
          if (c == 0) exact = true;
          hi = mid;
        }
      }
    }
    const bool bounded = ref.node == nullptr && stack_.size() > 1;
    if (ref.leaf()) {
      ref.index = lo;
      return bounded ? Beside(ref, lo) : Error();
    }
    // Descend into the child with the greatest key not greater than k (or the first).
    if (!exact && lo > 0) lo--;
    if (lo >= count) lo = count - 1;
    ref.index = lo;
    if (bounded) {
      if (Error err = Beside(ref, lo)) return err;
    }
    if (ref.node != nullptr) {
      pgid = ref.node->inodes[static_cast<size_t>(lo)].pgid;
    } else {
      if (Error err = CheckElement(ref, lo)) return err;
      pgid = ref.page.branch_pgid(static_cast<size_t>(lo));
    }
  }
}

Error Cursor::GoFirst() {
  while (!stack_.back().leaf()) {
    const Ref& ref = stack_.back();
    uint64_t pgid = ref.node != nullptr ? ref.node->inodes[static_cast<size_t>(ref.index)].pgid
                                        : ref.page.branch_pgid(static_cast<size_t>(ref.index));
    if (Error err = PushWalked(pgid)) return err;
    stack_.back().index = 0;
  }
  return {};
}

Error Cursor::GoLast() {
  while (!stack_.back().leaf()) {
    const Ref& ref = stack_.back();
    uint64_t pgid = ref.node != nullptr ? ref.node->inodes[static_cast<size_t>(ref.index)].pgid
                                        : ref.page.branch_pgid(static_cast<size_t>(ref.index));
    if (Error err = PushWalked(pgid)) return err;
    stack_.back().index = stack_.back().count() - 1;
  }
  return {};
}

Error Cursor::GoNext() {
  BeginWalk(1);
  while (true) {
    int i = static_cast<int>(stack_.size()) - 1;
    for (; i >= 0; i--) {
      Ref& ref = stack_[static_cast<size_t>(i)];
      if (ref.index < ref.count() - 1) {
        ref.index++;
        break;
      }
    }
    if (i < 0) {
      // Past the end: stay just after the last element, so that Prev finds it again.
      stack_.back().index = stack_.back().count();
      return {};
    }
    stack_.resize(static_cast<size_t>(i) + 1);
    if (Error err = GoFirst()) return err;
    if (stack_.back().count() > 0) return {};
  }
}

Error Cursor::GoPrev() {
  BeginWalk(-1);
  while (true) {
    int i = static_cast<int>(stack_.size()) - 1;
    for (; i >= 0; i--) {
      Ref& ref = stack_[static_cast<size_t>(i)];
      if (ref.index > 0) {
        // An index past the end (after running off it) steps back onto the last element.
        ref.index = std::min(ref.index, ref.count()) - 1;
        break;
      }
    }
    if (i < 0) {
      // Before the start: stay just before the first element, so that Next finds it again.
      stack_.back().index = -1;
      return {};
    }
    stack_.resize(static_cast<size_t>(i) + 1);
    if (Error err = GoLast()) return err;
    if (stack_.back().count() > 0) return {};
  }
}

Error Cursor::SeekRaw(std::string_view k) {
  stack_.clear();
  walk_direction_ = 0;
  checked_ = false;
  if (Error err = Search(k, bucket_->root_)) return err;
  if (const Ref& top = stack_.back(); top.index == 0 && top.node == nullptr && top.count() > 0 &&
                                      CompareKeys(top.page.leaf_key(0), k) > 0) {
    // The key lies below this leaf's first key, above the separator that sent it here: were it
    // anywhere, it would be in the leaf before, which must therefore keep below that separator.
    // Never so in a tree whose separators are its children's first keys, which this engine
    // writes, except in the first leaf, where there is no leaf before.
    Cursor probe = *this;
    if (Error err = probe.GoPrev()) return err;
  }
  if (stack_.back().index >= stack_.back().count()) {
    if (Error err = GoNext()) return err;
  }
  return CheckCurrent();
}

Cursor::Raw Cursor::Current() const {
  Raw raw;
  if (stack_.empty()) return raw;
  const Ref& ref = stack_.back();
  if (ref.index < 0 || ref.index >= ref.count() || !ref.leaf()) return raw;
  size_t i = static_cast<size_t>(ref.index);
  if (ref.node != nullptr) {
    const Inode& in = ref.node->inodes[i];
    raw.key = in.key;
    raw.value = in.value;
    raw.flags = in.flags;
  } else {
    raw.key = ref.page.leaf_key(i);
    raw.value = ref.page.leaf_value(i);
    raw.flags = ref.page.leaf_flags(i);
  }
  return raw;
}

Item Cursor::ToItem(const Raw& raw) {
  Item item;
  item.key = raw.key;
  if ((raw.flags & kBucketLeafFlag) == 0) item.value = raw.value;
  return item;
}

Error Cursor::CheckCurrent() const {
  if (stack_.empty()) return {};
  const Ref& top = stack_.back();
  if (top.index < 0 || top.index >= top.count()) return {};
  return CheckElement(top, top.index);
}

Result<Item> Cursor::Finish(Error err) {
  checked_ = false;
  if (!err) err = CheckCurrent();
  if (err) return Fail(err);
  checked_ = true;
  return ToItem(Current());
}

Result<Item> Cursor::First() {
  if (bucket_->tx_->state_->closed) return Fail(ErrTxClosed.Msg(""));
  stack_.clear();
  walk_direction_ = 0;
  auto go = [&]() -> Error {
    if (Error err = Push(bucket_->root_)) return err;
    stack_.back().index = 0;
    if (Error err = GoFirst()) return err;
    if (stack_.back().count() == 0) return GoNext();
    return {};
  };
  return Finish(go());
}

Result<Item> Cursor::Last() {
  if (bucket_->tx_->state_->closed) return Fail(ErrTxClosed.Msg(""));
  stack_.clear();
  walk_direction_ = 0;
  auto go = [&]() -> Error {
    if (Error err = Push(bucket_->root_)) return err;
    stack_.back().index = stack_.back().count() - 1;
    if (Error err = GoLast()) return err;
    if (stack_.back().count() == 0) return GoPrev();
    return {};
  };
  return Finish(go());
}

Result<Item> Cursor::Next() {
  if (bucket_->tx_->state_->closed) return Fail(ErrTxClosed.Msg(""));
  if (stack_.empty()) return First();
  return Step(1);
}

Result<Item> Cursor::Prev() {
  if (bucket_->tx_->state_->closed) return Fail(ErrTxClosed.Msg(""));
  if (stack_.empty()) return Last();
  return Step(-1);
}

Result<Item> Cursor::Seek(std::string_view k) {
  if (bucket_->tx_->state_->closed) return Fail(ErrTxClosed.Msg(""));
  return Finish(SeekRaw(k));
}

Result<Node*> Cursor::CurrentNode() {
  if (stack_.empty()) return Fail(ErrCorrupt.Msg("cursor is not positioned"));
  if (stack_.back().node != nullptr && stack_.back().leaf()) return stack_.back().node;
  // Read the path from the root into nodes.
  Node* n = stack_.front().node;
  if (n == nullptr) {
    auto root = bucket_->NodeFor(stack_.front().pgid, nullptr);
    if (!root) return root;
    n = *root;
  }
  for (size_t i = 0; i + 1 < stack_.size(); i++) {
    auto child = n->ChildAt(static_cast<size_t>(stack_[i].index));
    if (!child) return child;
    n = *child;
  }
  return n;
}

}  // namespace moxel::storage::engine
