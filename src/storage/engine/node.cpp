#include "storage/engine/internal/node.h"

#include <algorithm>
#include <cstring>

#include "storage/engine/bucket.h"
#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/internal/freelist.h"
#include "storage/engine/internal/tx_state.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine {
namespace {

// Share of a page that each piece of a split node is filled to.
constexpr double kFillPercent = 0.5;

size_t ElementSize(const Inode& in) { return kElementSize + in.key.size() + in.value.size(); }

// value's bytes where an element keeps them: in the room of the value it replaces when they
// fit (as a string's assign would), so that rewriting a key again and again in a transaction
// does not keep taking from the arena, else in the arena. Element values always lie in the
// arena, so their room can be written; value may overlap it.
std::string_view KeepValue(ByteArena& arena, std::string_view old, std::string_view value) {
  if (!old.empty() && value.size() <= old.size()) {
    char* room = const_cast<char*>(old.data());
    if (!value.empty()) std::memmove(room, value.data(), value.size());
    return {room, value.size()};
  }
  return arena.Copy(value);
}

}  // namespace

Node* Node::Root() {
  Node* n = this;
  while (n->parent != nullptr) n = n->parent;
  return n;
}

size_t Node::Size() const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) sz += ElementSize(in);
  return sz;
}

bool Node::SizeLessThan(size_t v) const {
  size_t sz = kPageHeaderSize;
  for (const Inode& in : inodes) {
    sz += ElementSize(in);
    if (sz >= v) return false;
  }
  return true;
}

int Node::ChildIndex(const Node* child) const {
  return static_cast<int>(inodes.LowerBound(child->key));
}

Result<Node*> Node::ChildAt(size_t index) {
  if (leaf || index >= inodes.size()) {
    return Fail(ErrCorrupt.New("page %d: no child at index %d", pgid, index));
  }
  const bool fresh = !bucket->nodes_.contains(inodes[index].pgid);
  auto child = bucket->NodeFor(inodes[index].pgid, this);
  if (!child || !fresh) return child;
  // A child read just now holds keys from its branch key up to the next one; a branch key is
  // the child's first key as written, though a branch's own first key may since have fallen
  // below it. Changes of this transaction come later, so they do not enter this check.
  Node* c = *child;
  // The parent knows the child by this separator, which may lie below the child's first key;
  // spilling and rebalancing find the child's element by it, so it must be the one written.
  c->key = inodes[index].key;
  if (c->inodes.empty()) return child;
  const std::string_view first = c->inodes.front().key;
  if ((first < inodes[index].key && (c->leaf || index > 0)) ||
      (index + 1 < inodes.size() &&
       !(c->inodes[c->inodes.size() - 1].key < inodes[index + 1].key))) {
    return Fail(ErrCorrupt.New("page %d: keys lie outside the range its branch page %d gives",
                               c->pgid, pgid));
  }
  return child;
}

Result<Node*> Node::NextSibling() {
  if (parent == nullptr) return nullptr;
  size_t index = static_cast<size_t>(parent->ChildIndex(this));
  if (index + 1 >= parent->inodes.size()) return nullptr;
  return parent->ChildAt(index + 1);
}

Result<Node*> Node::PrevSibling() {
  if (parent == nullptr) return nullptr;
  int index = parent->ChildIndex(this);
  if (index == 0) return nullptr;
  return parent->ChildAt(static_cast<size_t>(index - 1));
}

void Node::Put(std::string_view old_key, std::string_view new_key, std::string_view value,
               uint64_t child_pgid, uint32_t flags) {
  size_t index = inodes.LowerBound(old_key);
  if (index == inodes.size() || inodes[index].key != old_key) {
    Inode in;
    in.flags = flags;
    in.key = new_key;
    in.value = inodes.arena().Copy(value);
    in.pgid = child_pgid;
    inodes.Insert(index, in);
    return;
  }
  if (old_key != new_key) inodes.SetKey(index, new_key);
  Inode& in = inodes[index];
  in.flags = flags;
  in.value = KeepValue(inodes.arena(), in.value, value);
  in.pgid = child_pgid;
}

void Node::PutValueAt(size_t hint, std::string_view k, std::string_view value) {
  const size_t n = inodes.size();
  const int at = hint < n ? inodes.Compare(hint, k) : 1;
  if (at == 0) {
    Inode& in = inodes[hint];
    in.flags = 0;
    in.value = KeepValue(inodes.arena(), in.value, value);
    return;
  }
  if (hint <= n && at > 0 && (hint == 0 || inodes.Compare(hint - 1, k) < 0)) {
    Inode in;
    in.key = k;
    in.value = inodes.arena().Copy(value);
    inodes.Insert(hint, in);
    return;
  }
  Put(k, k, value, 0, 0);
}

void Node::Del(std::string_view k) {
  size_t index = inodes.LowerBound(k);
  if (index == inodes.size() || inodes[index].key != k) return;
  inodes.Erase(index);
  unbalanced = true;
}

void Node::RemoveChild(Node* target) {
  auto it = std::find(children.begin(), children.end(), target);
  if (it != children.end()) children.erase(it);
}

Error Node::Read(PageView p, uint64_t avail) {
  uint16_t flags = p.flags();
  if (flags != kBranchPage && flags != kLeafPage) {
    return ErrCorrupt.New("page %d: type 0x%02x is neither branch nor leaf", pgid, flags);
  }
  leaf = flags == kLeafPage;
  size_t count = p.count();
  if (kPageHeaderSize + count * kElementSize > avail) {
    return ErrCorrupt.New("page %d: %d elements do not fit", pgid, count);
  }
  // A node is written back wherever it changes, so what it holds must be exactly what the page
  // holds, laid out as the format says.
  if (Error err = CheckPageLayout(p, avail, pgid, parent != nullptr)) return err;
  std::vector<Inode> read(count);
  ByteArena& arena = inodes.arena();
  for (size_t i = 0; i < count; i++) {
    if (p.elem_end(i, leaf) > avail) {
      return ErrCorrupt.New("page %d: element %d runs off the page", pgid, i);
    }
    std::string_view k = leaf ? p.leaf_key(i) : p.branch_key(i);
    if (k.empty()) return ErrCorrupt.New("page %d: element %d has an empty key", pgid, i);
    if (i > 0 && k <= read[i - 1].key) {
      return ErrCorrupt.New("page %d: the key of element %d does not increase on the key before it",
                            pgid, i);
    }
    Inode& in = read[i];
    // Copied, as the mapping may move before the transaction ends: key and value together.
    const std::string_view v = leaf ? p.leaf_value(i) : std::string_view();
    char* bytes = arena.Allocate(k.size() + v.size());
    std::memcpy(bytes, k.data(), k.size());
    if (!v.empty()) std::memcpy(bytes + k.size(), v.data(), v.size());
    in.key = {bytes, k.size()};
    in.value = {bytes + k.size(), v.size()};
    if (leaf) {
      in.flags = p.leaf_flags(i);
    } else {
      in.pgid = p.branch_pgid(i);
    }
  }
  inodes.Assign(std::move(read));
  key = inodes.empty() ? std::string_view() : inodes.front().key;
  return {};
}

void Node::Write(uint8_t* buf, uint64_t id) const {
  Store64(buf, id);
  Store16(buf + 8, leaf ? kLeafPage : kBranchPage);
  Store16(buf + 10, static_cast<uint16_t>(inodes.size()));
  uint8_t* data = buf + kPageHeaderSize + inodes.size() * kElementSize;
  uint8_t* e = buf + kPageHeaderSize - kElementSize;
  for (const Inode& in : inodes) {
    e += kElementSize;
    uint32_t pos = static_cast<uint32_t>(data - e);
    if (leaf) {
      Store32(e, in.flags);
      Store32(e + 4, pos);
      Store32(e + 8, static_cast<uint32_t>(in.key.size()));
      Store32(e + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      Store32(e, pos);
      Store32(e + 4, static_cast<uint32_t>(in.key.size()));
      Store64(e + 8, in.pgid);
    }
    std::memcpy(data, in.key.data(), in.key.size());
    data += in.key.size();
    if (leaf && !in.value.empty()) {
      // An empty value's view may hold no pointer at all.
      std::memcpy(data, in.value.data(), in.value.size());
      data += in.value.size();
    }
  }
}

std::vector<Node*> Node::Split(size_t page_size) {
  std::vector<Node*> pieces{this};
  if (inodes.size() <= 2 * 2 || SizeLessThan(page_size)) return pieces;
  const size_t threshold =
      static_cast<size_t>(static_cast<double>(page_size) * std::clamp(kFillPercent, 0.1, 1.0));
  std::vector<Inode> all = inodes.TakeAll();
  size_t rest = kPageHeaderSize;  // size of the elements from pos on, as a node of their own
  for (const Inode& in : all) rest += ElementSize(in);
  // Starts of the pieces: cut before the first element, from the third on, that would take
  // the piece above the threshold; at the latest before the last three. The remainder is cut
  // again while it holds more than four elements and fills a page.
  std::vector<size_t> starts{0};
  for (size_t pos = 0; all.size() - pos > 2 * 2 && rest >= page_size;) {
    size_t index = 0;
    size_t sz = kPageHeaderSize;
    for (size_t i = 0; pos + i + 2 < all.size(); i++) {
      index = i;
      size_t elsize = ElementSize(all[pos + i]);
      if (i >= 2 && sz + elsize > threshold) break;
      sz += elsize;
    }
    for (size_t i = pos; i < pos + index; i++) rest -= ElementSize(all[i]);
    pos += index;
    starts.push_back(pos);
  }
  if (parent == nullptr) {
    parent = bucket->tx_->NewNode();
    parent->bucket = bucket;
    parent->leaf = false;
    parent->children.push_back(this);
  }
  starts.push_back(all.size());
  for (size_t k = 0; k + 1 < starts.size(); k++) {
    Node* n = this;
    if (k > 0) {
      n = bucket->tx_->NewNode();
      n->bucket = bucket;
      n->leaf = leaf;
      n->parent = parent;
      parent->children.push_back(n);
      pieces.push_back(n);
    }
    auto from = all.begin() + static_cast<ptrdiff_t>(starts[k]);
    auto to = all.begin() + static_cast<ptrdiff_t>(starts[k + 1]);
    n->inodes.Assign(
        std::vector<Inode>(std::make_move_iterator(from), std::make_move_iterator(to)));
  }
  return pieces;
}

Error Node::Spill() {
  if (spilled) return {};
  Tx& tx = *bucket->tx_;
  // Children first, in key order; spilling a child may split it and add to our children, so
  // work on a copy.
  auto first_key = [](const Node* n) -> std::string_view {
    return n->inodes.empty() ? n->key : n->inodes.front().key;
  };
  std::sort(children.begin(), children.end(),
            [&](const Node* a, const Node* b) { return first_key(a) < first_key(b); });
  std::vector<Node*> kids = children;
  for (Node* child : kids) {
    if (Error err = child->Spill()) return err;
  }
  children.clear();

  const size_t page_size = tx.state_->db->page_size_;
  for (Node* n : Split(page_size)) {
    if (n->pgid > 0) {
      n->Free();
      n->pgid = 0;
    }
    size_t sz = n->Size();
    if (n->inodes.size() > kMaxElementsPerPage) {
      return ErrCorrupt.New("node of %d elements is too large for a page", n->inodes.size());
    }
    uint64_t id = 0;
    auto buf = tx.Allocate(static_cast<uint32_t>(sz / page_size + 1), &id);
    if (!buf) return buf.error();
    n->pgid = id;
    n->Write(*buf, id);
    n->spilled = true;
    if (n->parent != nullptr) {
      const std::string_view old_key = n->key.empty() ? n->inodes.front().key : n->key;
      n->parent->Put(old_key, n->inodes.front().key, {}, n->pgid, 0);
      n->key = n->inodes.front().key;
    }
  }
  // A root that split has a new parent, which is written in turn.
  if (parent != nullptr && parent->pgid == 0) {
    children.clear();
    return parent->Spill();
  }
  return {};
}

Error Node::Rebalance() {
  if (!unbalanced) return {};
  unbalanced = false;
  const size_t threshold = bucket->tx_->state_->db->page_size_ / 4;
  if (Size() > threshold && inodes.size() > MinKeys()) return {};

  if (parent == nullptr) {
    // A root branch with one child gives way to that child.
    if (!leaf && inodes.size() == 1) {
      auto child = bucket->NodeFor(inodes[0].pgid, this);
      if (!child) return child.error();
      Node* c = *child;
      leaf = c->leaf;
      inodes = std::move(c->inodes);
      children = std::move(c->children);
      for (const Inode& in : inodes) {
        auto it = bucket->nodes_.find(in.pgid);
        if (it != bucket->nodes_.end()) it->second->parent = this;
      }
      c->parent = nullptr;
      c->inodes.clear();
      c->children.clear();
      bucket->nodes_.erase(c->pgid);
      c->Free();
    }
    return {};
  }

  if (inodes.empty()) {
    parent->Del(key);
    parent->RemoveChild(this);
    bucket->nodes_.erase(pgid);
    Free();
    return parent->Rebalance();
  }

  if (parent->inodes.size() < 2) {
    return ErrCorrupt.New("page %d: parent with a single child", pgid);
  }
  const bool use_next = parent->ChildIndex(this) == 0;
  auto sibling = use_next ? NextSibling() : PrevSibling();
  if (!sibling) return sibling.error();
  Node* target = *sibling;
  if (target == nullptr) return ErrCorrupt.New("page %d: sibling missing", pgid);

  auto adopt = [this](Node* from, Node* to) {
    for (const Inode& in : from->inodes) {
      auto it = bucket->nodes_.find(in.pgid);
      if (it == bucket->nodes_.end() || from->leaf) continue;
      Node* child = it->second;
      if (child->parent != nullptr) child->parent->RemoveChild(child);
      child->parent = to;
      to->children.push_back(child);
    }
  };
  if (use_next) {
    // The first child takes in its right sibling.
    adopt(target, this);
    inodes.Append(std::move(target->inodes));
    parent->Del(target->key);
    parent->RemoveChild(target);
    bucket->nodes_.erase(target->pgid);
    target->Free();
  } else {
    // Any other child merges into its left sibling.
    adopt(this, target);
    target->inodes.Append(std::move(inodes));
    parent->Del(key);
    parent->RemoveChild(this);
    bucket->nodes_.erase(pgid);
    Free();
  }
  return parent->Rebalance();
}

void Node::Free() {
  if (pgid == 0) return;
  Tx& tx = *bucket->tx_;
  uint32_t n = 1;
  if (auto p = tx.Page(pgid)) n = p->overflow() + 1;
  tx.state_->db->freelist_.Free(tx.state_->meta.txid, pgid, n);
  pgid = 0;
}

}  // namespace moxel::storage::engine
