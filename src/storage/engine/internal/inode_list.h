// InodeList: the ordered elements of a node, kept in chunks.
//
// A write transaction that puts many keys in random order grows one node to any size before
// commit splits it; a flat array would make each insertion cost the node's whole length.
// Chunks of some dozens of elements, with a Fenwick tree over their sizes, keep insertion and
// deletion cheap while index access (which cursors use) stays logarithmic. The first 8 bytes of
// each chunk's last key are also kept in one array, and the first 4 of each key beside it in its
// element, so that a search compares those instead of chasing pointers into cold memory at
// every step. Keys change only through Insert, Assign and SetKey, which keep both right. Not
// thread-safe, like the node that owns it.
//
// Elements hold views: their bytes live in a ByteArena, the transaction's for the nodes of a
// transaction, so that a put costs no allocation of its own and moving elements (which
// insertion, splitting and merging do all the time) copies no strings.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace moxel::storage::engine {

// Bytes that live until the arena is cleared or destroyed, handed out from blocks. Nothing is
// freed on its own: the nodes of one transaction keep their keys and values here and drop them
// all when it ends.
class ByteArena {
 public:
  char* Allocate(size_t n) {
    if (n > left_) {
      // Large pieces get a block of their own, so that the current block's rest is not lost.
      if (n > kBlock / 4) return NewBlock(n);
      next_ = NewBlock(kBlock);
      left_ = kBlock;
    }
    char* p = next_;
    next_ += n;
    left_ -= n;
    return p;
  }
  // A copy of s that lives as long as the arena.
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = Allocate(s.size());
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  void clear() {
    blocks_.clear();
    next_ = nullptr;
    left_ = 0;
  }

 private:
  static constexpr size_t kBlock = 64 << 10;
  char* NewBlock(size_t n) {
    // Not zeroed: every byte handed out is written by its taker.
    blocks_.emplace_back(new char[n]);
    return blocks_.back().get();
  }
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

struct Inode {
  uint32_t flags = 0;  // leaf: kBucketLeafFlag or 0
  uint32_t head = 0;   // set by InodeList: the key's first 4 bytes, for quick comparisons
  uint64_t pgid = 0;   // branch: child page
  std::string_view key;
  std::string_view value;  // leaf only; bytes owned by the list's arena (see Node)
};

class InodeList {
 public:
  InodeList() = default;
  InodeList(InodeList&&) = default;
  InodeList& operator=(InodeList&&) = default;

  // The arena that keys given to Insert and SetKey are copied into; lists that trade elements
  // (the nodes of one transaction) share one, which outlives them. A list given none keeps its
  // own.
  void set_arena(ByteArena* arena) { arena_ = arena; }
  ByteArena& arena() {
    if (arena_ != nullptr) return *arena_;
    if (owned_.empty()) owned_.push_back(std::make_unique<ByteArena>());
    return *owned_.front();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Inode& operator[](size_t i) {
    auto [c, o] = Locate(i);
    return chunks_[c][o];
  }
  const Inode& operator[](size_t i) const {
    auto [c, o] = Locate(i);
    return chunks_[c][o];
  }
  const Inode& front() const { return chunks_.front().front(); }

  void clear() {
    chunks_.clear();
    tree_.clear();
    last_.clear();
    size_ = 0;
  }

  // The index of the first element whose key is not less than k (size() when none).
  size_t LowerBound(std::string_view k) const {
    const uint64_t pk = Prefix8(k);
    size_t lo = 0, hi = chunks_.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      // A prefix that differs decides; only equal prefixes need the whole keys.
      bool less = last_[mid] != pk ? last_[mid] < pk : chunks_[mid].back().key < k;
      if (less) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo == chunks_.size()) return size_;
    const auto& ch = chunks_[lo];
    const uint32_t hk = static_cast<uint32_t>(pk >> 32);
    auto o = std::partition_point(ch.begin(), ch.end(), [&](const Inode& in) {
      return in.head != hk ? in.head < hk : in.key < k;
    });
    return Prefix(lo) + static_cast<size_t>(o - ch.begin());
  }

  // The order of element i's key against k (<0, 0, >0), looking at the key itself only when the
  // first bytes tie.
  int Compare(size_t i, std::string_view k) const {
    auto [c, o] = Locate(i);
    const Inode& in = chunks_[c][o];
    const uint32_t hk = static_cast<uint32_t>(Prefix8(k) >> 32);
    if (in.head != hk) return in.head < hk ? -1 : 1;
    return std::string_view(in.key).compare(k);
  }

  // Gives element i another key, which must keep the order.
  void SetKey(size_t i, std::string_view key) {
    key = arena().Copy(key);
    auto [c, o] = Locate(i);
    chunks_[c][o].key = key;
    chunks_[c][o].head = static_cast<uint32_t>(Prefix8(key) >> 32);
    if (o + 1 == chunks_[c].size()) last_[c] = Prefix8(key);
  }

  // Inserts in at pos, with its key copied into the arena (its value is the caller's).
  void Insert(size_t pos, Inode in) {
    in.key = arena().Copy(in.key);
    in.head = static_cast<uint32_t>(Prefix8(in.key) >> 32);
    if (chunks_.empty()) {
      chunks_.emplace_back();
      tree_.assign(2, 0);
      last_.assign(1, 0);
    }
    size_t c = chunks_.size() - 1, o = chunks_.back().size();
    if (pos < size_) std::tie(c, o) = Locate(pos);
    auto& ch = chunks_[c];
    ch.insert(ch.begin() + static_cast<ptrdiff_t>(o), std::move(in));
    size_++;
    if (o + 1 == ch.size()) last_[c] = Prefix8(ch.back().key);
    if (ch.size() > 2 * kChunk) {
      // Cut an overfull chunk into pieces of kChunk.
      std::vector<std::vector<Inode>> parts;
      for (size_t i = 0; i < ch.size(); i += kChunk) {
        size_t end = std::min(ch.size(), i + kChunk);
        parts.emplace_back(std::make_move_iterator(ch.begin() + static_cast<ptrdiff_t>(i)),
                           std::make_move_iterator(ch.begin() + static_cast<ptrdiff_t>(end)));
      }
      std::vector<uint64_t> lasts;
      for (const auto& part : parts) lasts.push_back(Prefix8(part.back().key));
      chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(c));
      chunks_.insert(chunks_.begin() + static_cast<ptrdiff_t>(c),
                     std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
      last_.erase(last_.begin() + static_cast<ptrdiff_t>(c));
      last_.insert(last_.begin() + static_cast<ptrdiff_t>(c), lasts.begin(), lasts.end());
      Rebuild();
    } else {
      Add(c, 1);
    }
  }

  void Erase(size_t pos) {
    auto [c, o] = Locate(pos);
    auto& ch = chunks_[c];
    ch.erase(ch.begin() + static_cast<ptrdiff_t>(o));
    size_--;
    if (ch.empty()) {
      chunks_.erase(chunks_.begin() + static_cast<ptrdiff_t>(c));
      last_.erase(last_.begin() + static_cast<ptrdiff_t>(c));
      Rebuild();
    } else {
      Add(c, -1);
      if (o == ch.size()) last_[c] = Prefix8(ch.back().key);
    }
  }

  // Moves every element of other (all greater than ours) to the end.
  void Append(InodeList&& other) {
    for (auto& ch : other.chunks_) {
      if (!ch.empty()) chunks_.push_back(std::move(ch));
    }
    // The bytes of other's elements stay where they are.
    for (auto& a : other.owned_) owned_.push_back(std::move(a));
    other.owned_.clear();
    size_ += other.size_;
    other.clear();
    RebuildAll();
  }

  void Assign(std::vector<Inode> v) {
    clear();
    if (v.empty()) return;
    size_ = v.size();
    chunks_.push_back(std::move(v));
    RebuildAll();
  }

  // All elements, leaving the list empty.
  std::vector<Inode> TakeAll() {
    std::vector<Inode> all;
    if (chunks_.size() == 1) {
      all = std::move(chunks_.front());
    } else {
      all.reserve(size_);
      for (auto& ch : chunks_) {
        all.insert(all.end(), std::make_move_iterator(ch.begin()),
                   std::make_move_iterator(ch.end()));
      }
    }
    clear();
    return all;
  }

  class const_iterator {
   public:
    const_iterator(const InodeList* l, size_t c, size_t o) : l_(l), c_(c), o_(o) {}
    const Inode& operator*() const { return l_->chunks_[c_][o_]; }
    const_iterator& operator++() {
      if (++o_ == l_->chunks_[c_].size()) {
        c_++;
        o_ = 0;
      }
      return *this;
    }
    bool operator!=(const const_iterator& other) const { return c_ != other.c_ || o_ != other.o_; }

   private:
    const InodeList* l_;
    size_t c_, o_;
  };
  const_iterator begin() const { return {this, 0, 0}; }
  const_iterator end() const { return {this, chunks_.size(), 0}; }

 private:
  static constexpr size_t kChunk = 64;

  // The chunk holding element i, and i's offset in it.
  std::pair<size_t, size_t> Locate(size_t i) const {
    size_t pos = 0;
    size_t step = std::bit_floor(chunks_.size());
    for (; step != 0; step >>= 1) {
      if (pos + step <= chunks_.size() && tree_[pos + step] <= i) {
        pos += step;
        i -= tree_[pos];
      }
    }
    return {pos, i};
  }
  // Elements in the chunks before chunk c.
  size_t Prefix(size_t c) const {
    size_t sum = 0;
    for (; c > 0; c -= c & (~c + 1)) sum += tree_[c];
    return sum;
  }
  void Add(size_t c, int delta) {
    for (c++; c < tree_.size(); c += c & (~c + 1)) tree_[c] += static_cast<size_t>(delta);
  }
  // The first 8 bytes of k, big-endian, zero-padded: comparing two of these orders two keys
  // whenever they differ.
  static uint64_t Prefix8(std::string_view k) {
    uint64_t v = 0;
    for (size_t i = 0; i < 8; i++) {
      v = v << 8 | (i < k.size() ? static_cast<uint8_t>(k[i]) : 0);
    }
    return v;
  }

  // Recomputes every prefix: for changes that touch every element anyway.
  void RebuildAll() {
    for (auto& ch : chunks_) {
      for (Inode& in : ch) in.head = static_cast<uint32_t>(Prefix8(in.key) >> 32);
    }
    last_.resize(chunks_.size());
    for (size_t c = 0; c < chunks_.size(); c++) last_[c] = Prefix8(chunks_[c].back().key);
    Rebuild();
  }

  void Rebuild() {
    tree_.assign(chunks_.size() + 1, 0);
    for (size_t c = 1; c < tree_.size(); c++) {
      tree_[c] += chunks_[c - 1].size();
      size_t parent = c + (c & (~c + 1));
      if (parent < tree_.size()) tree_[parent] += tree_[c];
    }
  }

  std::vector<std::vector<Inode>> chunks_;  // none empty
  std::vector<size_t> tree_;                // Fenwick tree of chunk sizes, 1-based
  std::vector<uint64_t> last_;              // Prefix8 of each chunk's last key
  size_t size_ = 0;
  ByteArena* arena_ = nullptr;
  // Without a given arena: the first is this list's, the others came with appended elements.
  std::vector<std::unique_ptr<ByteArena>> owned_;
};

}  // namespace moxel::storage::engine
