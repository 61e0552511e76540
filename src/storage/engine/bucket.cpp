#include "storage/engine/bucket.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_set>

#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/internal/freelist.h"
#include "storage/engine/internal/node.h"
#include "storage/engine/internal/tx_state.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine {
namespace {

// Deepest tree of one bucket a valid file can hold; anything deeper is a cycle.
constexpr int kMaxDepth = 64;

// The value of a new, empty nested bucket: a record with root 0 and an empty inline leaf.
std::string EmptyBucketValue() {
  // Only the page type needs a value: the zeros already give root 0, sequence 0 and no elements.
  std::string v(kBucketRecordSize + kPageHeaderSize, '\0');
  Store16(reinterpret_cast<uint8_t*>(v.data()) + kBucketRecordSize + 8, kLeafPage);
  return v;
}

}  // namespace

bool Bucket::Writable() const { return tx_->Writable(); }

Error Bucket::ValidateKey(std::string_view key) const {
  if (tx_->state_->closed) return ErrTxClosed.Msg("");
  if (!tx_->state_->writable) return ErrTxNotWritable.Msg("");
  if (key.empty()) return ErrKeyRequired.Msg("");
  if (key.size() > kMaxKeySize) return ErrKeyTooLarge.Msg("");
  return {};
}

// On success exactly one of page and node is set. A node wins over its page because it may hold
// changes the page lacks. An inline bucket has one page, addressed as 0, so any other number there
// is damage.
Error Bucket::PageNode(uint64_t pgid, PageView* page, Node** node) {
  *node = nullptr;
  page->p = nullptr;
  if (root_ == 0) {
    if (pgid != 0) return ErrCorrupt.New("inline bucket refers to page %d", pgid);
    if (root_node_ != nullptr) {
      *node = root_node_;
      return {};
    }
    page->p = inline_page_;
    if (page->flags() != kLeafPage) {
      return ErrCorrupt.New("inline bucket page of type 0x%02x", page->flags());
    }
    return {};
  }
  if (!nodes_.empty()) {
    auto it = nodes_.find(pgid);
    if (it != nodes_.end()) {
      *node = it->second;
      return {};
    }
  }
  auto p = tx_->Page(pgid);
  if (!p) return p.error();
  uint16_t flags = p->flags();
  if (flags != kBranchPage && flags != kLeafPage) {
    return ErrCorrupt.New("page %d: type 0x%02x is neither branch nor leaf", pgid, flags);
  }
  *page = *p;
  return {};
}

// Returns the node already loaded for the page, or reads it. The parent must be loaded first, and
// null stands for the root. A new node is linked to the parent and entered in nodes_ only after
// Read succeeds, so a failed read leaves no half-filled node to be found later.
Result<Node*> Bucket::NodeFor(uint64_t pgid, Node* parent) {
  if (auto it = nodes_.find(pgid); it != nodes_.end()) return it->second;
  Node* n = tx_->NewNode();
  n->bucket = this;
  n->parent = parent;
  n->pgid = pgid;
  if (root_ == 0) {
    if (pgid != 0) return Fail(ErrCorrupt.New("inline bucket refers to page %d", pgid));
    if (Error err = n->Read(PageView{inline_page_}, inline_size_)) return Fail(err);
  } else {
    uint64_t avail = 0;
    auto p = tx_->Page(pgid, &avail);
    if (!p) return Fail(p.error());
    if (Error err = n->Read(*p, avail)) return Fail(err);
  }
  if (parent == nullptr) {
    root_node_ = n;
  } else {
    parent->children.push_back(n);
  }
  nodes_[pgid] = n;
  return n;
}

Result<std::unique_ptr<Bucket>> Bucket::OpenChild(std::string_view value) {
  if (value.size() < kBucketRecordSize) {
    return Fail(ErrCorrupt.New("bucket record of %d bytes", value.size()));
  }
  if (depth_ >= kMaxNesting) {
    return Fail(ErrNestingTooDeep.New("more than %d levels below the root bucket", kMaxNesting));
  }
  std::unique_ptr<Bucket> child(new Bucket(tx_));
  child->depth_ = depth_ + 1;
  const uint8_t* v = reinterpret_cast<const uint8_t*>(value.data());
  child->root_ = Load64(v);
  child->sequence_ = Load64(v + 8);
  if (child->root_ != 0) {
    // The state this transaction reads lists every page it does not use as free; a bucket
    // rooted in one of them holds whatever was last written there, or nothing, instead of its
    // keys.
    uint64_t avail = 0;
    auto fl = tx_->Page(tx_->state_->meta.freelist, &avail);
    if (!fl) return Fail(fl.error());
    auto held = FreelistPageHolds(fl->p, avail, child->root_);
    if (!held) return Fail(held.error());
    if (*held) {
      return Fail(
          ErrCorrupt.New("page %d: the root of a bucket is in the free list", child->root_));
    }
  }
  if (child->root_ == 0) {
    size_t size = value.size() - kBucketRecordSize;
    if (size < kPageHeaderSize) return Fail(ErrCorrupt.New("inline bucket of %d bytes", size));
    if (tx_->state_->writable) {
      child->inline_copy_.assign(value.substr(kBucketRecordSize));
      child->inline_page_ = reinterpret_cast<const uint8_t*>(child->inline_copy_.data());
    } else {
      child->inline_page_ = v + kBucketRecordSize;
    }
    child->inline_size_ = size;
    PageView p{child->inline_page_};
    if (p.flags() != kLeafPage || kPageHeaderSize + p.count() * kElementSize > size) {
      return Fail(ErrCorrupt.Msg("inline bucket page is damaged"));
    }
    // Elements whose data overlap would let buckets nested in them share bytes, so that a walk
    // through them could branch without end; in order and apart, they are bounded by the value.
    uint64_t end = kPageHeaderSize + uint64_t(p.count()) * kElementSize;
    for (size_t i = 0; i < p.count(); i++) {
      const uint64_t start = kPageHeaderSize + i * kElementSize + Load32(p.elem(i) + 4);
      if (start < end || p.elem_end(i, true) > size) {
        return Fail(ErrCorrupt.New("inline bucket page: element %d overlaps or runs off", i));
      }
      end = p.elem_end(i, true);
    }
  }
  return child;
}

Result<std::optional<std::string_view>> Bucket::Get(std::string_view key) {
  if (tx_->state_->closed) return Fail(ErrTxClosed.Msg(""));
  engine::Cursor c(this);
  if (Error err = c.SeekRaw(key)) return Fail(err);
  Cursor::Raw raw = c.Current();
  if (raw.key != key || (raw.flags & kBucketLeafFlag) != 0) return std::nullopt;
  return raw.value;
}

Error Bucket::Put(std::string_view key, std::string_view value) {
  if (Error err = ValidateKey(key)) return err;
  if (value.size() > kMaxValueSize) return ErrValueTooLarge.Msg("");
  engine::Cursor c(this);
  if (Error err = c.SeekRaw(key)) return err;
  Cursor::Raw raw = c.Current();
  // A plain value must not replace a nested bucket: its pages would be left without an owner.
  // DeleteBucket is the way to remove one.
  if (raw.key == key && (raw.flags & kBucketLeafFlag) != 0) return ErrIncompatibleValue.Msg("");
  // The leaf position found by the seek is reused for the insertion, with a negative index raised
  // to 0.
  auto n = c.CurrentNode();
  if (!n) return n.error();
  (*n)->PutValueAt(static_cast<size_t>(std::max(0, c.stack_.back().index)), key, value);
  return {};
}

Error Bucket::Delete(std::string_view key) {
  if (tx_->state_->closed) return ErrTxClosed.Msg("");
  if (!tx_->state_->writable) return ErrTxNotWritable.Msg("");
  if (key.empty()) return {};
  engine::Cursor c(this);
  if (Error err = c.SeekRaw(key)) return err;
  Cursor::Raw raw = c.Current();
  if (raw.key != key) return {};
  if ((raw.flags & kBucketLeafFlag) != 0) return ErrIncompatibleValue.Msg("");
  auto n = c.CurrentNode();
  if (!n) return n.error();
  (*n)->Del(key);
  return {};
}

Result<Bucket*> Bucket::NestedBucket(std::string_view name) {
  if (tx_->state_->closed) return Fail(ErrTxClosed.Msg(""));
  if (auto it = buckets_.find(name); it != buckets_.end()) return it->second.get();
  engine::Cursor c(this);
  if (Error err = c.SeekRaw(name)) return Fail(err);
  Cursor::Raw raw = c.Current();
  if (name.empty() || raw.key != name) return Fail(ErrBucketNotFound.Msg(""));
  if ((raw.flags & kBucketLeafFlag) == 0) return Fail(ErrIncompatibleValue.Msg(""));
  auto child = OpenChild(raw.value);
  if (!child) return Fail(child.error());
  Bucket* b = child->get();
  buckets_.emplace(std::string(name), std::move(*child));
  return b;
}

Result<Bucket*> Bucket::CreateBucket(std::string_view name) {
  if (tx_->state_->closed) return Fail(ErrTxClosed.Msg(""));
  if (!tx_->state_->writable) return Fail(ErrTxNotWritable.Msg(""));
  if (name.empty()) return Fail(ErrBucketNameRequired.Msg(""));
  if (name.size() > kMaxKeySize) return Fail(ErrKeyTooLarge.Msg(""));
  // Refused before the parent changes, as opening the new bucket would be.
  if (depth_ >= kMaxNesting) {
    return Fail(ErrNestingTooDeep.New("more than %d levels below the root bucket", kMaxNesting));
  }
  engine::Cursor c(this);
  if (Error err = c.SeekRaw(name)) return Fail(err);
  Cursor::Raw raw = c.Current();
  if (raw.key == name) {
    if ((raw.flags & kBucketLeafFlag) != 0) return Fail(ErrBucketExists.Msg(""));
    return Fail(ErrIncompatibleValue.Msg(""));
  }
  auto n = c.CurrentNode();
  if (!n) return Fail(n.error());
  (*n)->Put(name, name, EmptyBucketValue(), 0, kBucketLeafFlag);
  return NestedBucket(name);
}

Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  auto b = CreateBucket(name);
  if (!b && ErrBucketExists.Has(b.error())) return NestedBucket(name);
  return b;
}

Error Bucket::DeleteBucket(std::string_view name) {
  if (tx_->state_->closed) return ErrTxClosed.Msg("");
  if (!tx_->state_->writable) return ErrTxNotWritable.Msg("");
  auto child = NestedBucket(name);
  if (!child) return child.error();
  Bucket* b = *child;
  // Nested buckets first, so that their pages are freed too.
  std::vector<std::string> nested;
  engine::Cursor cc(b);
  auto item = cc.First();
  for (; item && !item->end(); item = cc.Next()) {
    if (!item->value) nested.emplace_back(item->key);
  }
  if (!item) return item.error();
  for (const std::string& k : nested) {
    if (Error err = b->DeleteBucket(k)) return err;
  }
  if (Error err = b->FreeAll()) return err;
  b->nodes_.clear();
  b->root_node_ = nullptr;
  auto it = buckets_.find(name);
  tx_->state_->dead_buckets.push_back(std::move(it->second));
  buckets_.erase(it);

  engine::Cursor c(this);
  if (Error err = c.SeekRaw(name)) return err;
  auto n = c.CurrentNode();
  if (!n) return n.error();
  (*n)->Del(name);
  return {};
}

Error Bucket::FreeAll() {
  if (root_ == 0) return {};
  Tx& tx = *tx_;
  // Walks pages, or the nodes read from them, depth first; a page named twice would be freed
  // twice, and a file whose branches share subtrees would take for ever.
  std::unordered_set<uint64_t> seen;
  std::function<Error(uint64_t, int)> walk = [&](uint64_t pgid, int depth) -> Error {
    if (depth > kMaxDepth) return ErrCorrupt.New("tree deeper than %d levels", kMaxDepth);
    if (!seen.insert(pgid).second) return ErrCorrupt.New("page %d: reached twice", pgid);
    if (auto it = nodes_.find(pgid); it != nodes_.end()) {
      Node* n = it->second;
      if (!n->leaf) {
        for (const Inode& in : n->inodes) {
          if (Error err = walk(in.pgid, depth + 1)) return err;
        }
      }
      n->Free();
      return {};
    }
    auto p = tx.Page(pgid);
    if (!p) return p.error();
    if (p->flags() == kBranchPage) {
      uint64_t avail = uint64_t(p->overflow() + 1) * tx.state_->db->page_size_;
      if (kPageHeaderSize + p->count() * kElementSize > avail) {
        return ErrCorrupt.New("page %d: elements do not fit", pgid);
      }
      for (size_t i = 0; i < p->count(); i++) {
        if (Error err = walk(p->branch_pgid(i), depth + 1)) return err;
      }
    } else if (p->flags() != kLeafPage) {
      return ErrCorrupt.New("page %d: type 0x%02x is neither branch nor leaf", pgid, p->flags());
    }
    tx.state_->db->freelist_.Free(tx.state_->meta.txid, pgid, p->overflow() + 1);
    return {};
  };
  if (Error err = walk(root_, 0)) return err;
  root_ = 0;
  return {};
}

Error Bucket::Rebalance() {
  // Rebalancing may drop nodes from nodes_, so work on a snapshot and skip the dropped.
  std::vector<Node*> nodes;
  nodes.reserve(nodes_.size());
  for (auto& [pgid, n] : nodes_) nodes.push_back(n);
  for (Node* n : nodes) {
    if (Error err = n->Rebalance()) return err;
  }
  // Children that were not opened in this transaction are not in the map, and have no changes to
  // balance.
  for (auto& [name, child] : buckets_) {
    if (Error err = child->Rebalance()) return err;
  }
  return {};
}

size_t Bucket::MaxInlineSize() const { return tx_->state_->db->page_size_ / 4; }

bool Bucket::Inlineable() const {
  const Node* n = root_node_;
  // Without a loaded root node there is no new content to inline, so Spill takes its other path.
  // An empty leaf qualifies; a nested bucket inside rules it out, so the inline path has no
  // grandchildren to write.
  if (n == nullptr || !n->leaf) return false;
  size_t size = kPageHeaderSize;
  for (const Inode& in : n->inodes) {
    size += kElementSize + in.key.size() + in.value.size();
    if ((in.flags & kBucketLeafFlag) != 0 || size > MaxInlineSize()) return false;
  }
  return true;
}

std::string Bucket::Record() const {
  std::string v(kBucketRecordSize, '\0');
  Store64(reinterpret_cast<uint8_t*>(v.data()), root_);
  Store64(reinterpret_cast<uint8_t*>(v.data()) + 8, sequence_);
  return v;
}

std::string Bucket::InlineValue() const {
  // Needs a loaded root node, which Inlineable has checked. The layout is the one OpenChild reads:
  // root 0, the sequence, then the leaf page.
  std::string v(kBucketRecordSize + root_node_->Size(), '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(v.data());
  Store64(p, 0);
  Store64(p + 8, sequence_);
  root_node_->Write(p + kBucketRecordSize, 0);
  return v;
}

Error Bucket::Spill() {
  for (auto& [name, child] : buckets_) {
    std::string value;
    if (child->Inlineable()) {
      if (Error err = child->FreeAll()) return err;
      value = child->InlineValue();
    } else {
      if (Error err = child->Spill()) return err;
      value = child->Record();
    }
    // An unchanged bucket keeps the value its parent already holds.
    if (child->root_node_ == nullptr) continue;
    engine::Cursor c(this);
    if (Error err = c.SeekRaw(name)) return err;
    Cursor::Raw raw = c.Current();
    if (raw.key != name || (raw.flags & kBucketLeafFlag) == 0) {
      return ErrCorrupt.New("bucket %q is no longer in its parent", name);
    }
    auto n = c.CurrentNode();
    if (!n) return n.error();
    (*n)->Put(name, name, value, 0, kBucketLeafFlag);
  }
  if (root_node_ == nullptr) return {};
  if (Error err = root_node_->Spill()) return err;
  root_node_ = root_node_->Root();
  if (root_node_->pgid >= tx_->state_->meta.hwm) {
    return ErrCorrupt.New("root page %d past the high-water mark", root_node_->pgid);
  }
  root_ = root_node_->pgid;
  return {};
}

}  // namespace moxel::storage::engine
