// Cursor: ordered movement over the keys of one bucket.
//
// A cursor belongs to its bucket's transaction and is used from that transaction's thread.
// Keys and values it returns point into the mapping (or into the transaction's changed pages)
// and stay valid until the transaction ends, or, in a write transaction, until the next change
// of the bucket. After a Put or Delete on the bucket, position the cursor again.
#pragma once

#include <cstddef>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/engine/internal/page.h"

namespace moxel::storage::engine {

class Bucket;
class Node;

// One element: an empty key means the cursor ran past either end. A key that names a nested
// bucket comes with an absent value.
struct Item {
  std::string_view key;
  std::optional<std::string_view> value;
  bool end() const { return key.empty(); }
};

class Cursor {
 public:
  // The smallest key.
  Result<Item> First();
  // The greatest key.
  Result<Item> Last();
  // The key after the current one; end() past the last.
  Result<Item> Next();
  // The key before the current one; end() before the first. Right after a Seek that found no
  // key, the greatest key.
  Result<Item> Prev();
  // The first key not less than k; end() when there is none.
  Result<Item> Seek(std::string_view k);

  Bucket& bucket() const { return *bucket_; }

 private:
  friend class Bucket;
  struct Ref {
    PageView page;
    Node* node = nullptr;
    uint64_t pgid = 0;
    uint64_t avail = 0;  // readable bytes of page
    // The range the parents give this page: every key lies from lo up to below hi (empty: no
    // bound).
    std::string_view lo, hi;
    int index = 0;
    int count() const;
    bool leaf() const;
  };
  // The path from the root to the position. Every lookup walks one, so it lives inside the
  // cursor rather than on the heap; a path deeper than it holds is refused as a cycle, since no
  // tree a file can hold comes near.
  class Path {
   public:
    static constexpr size_t kCapacity = 64;
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == kCapacity; }
    void clear() { size_ = 0; }
    // Shrinks to n entries.
    void resize(size_t n) { size_ = n; }
    Ref& operator[](size_t i) { return data()[i]; }
    const Ref& operator[](size_t i) const { return data()[i]; }
    Ref& front() { return data()[0]; }
    const Ref& front() const { return data()[0]; }
    Ref& back() { return data()[size_ - 1]; }
    const Ref& back() const { return data()[size_ - 1]; }
    // A new entry at the end, initialised; the caller checks full() first.
    Ref& push() { return *new (bytes_ + size_++ * sizeof(Ref)) Ref(); }

   private:
    Ref* data() { return std::launder(reinterpret_cast<Ref*>(bytes_)); }
    const Ref* data() const { return std::launder(reinterpret_cast<const Ref*>(bytes_)); }
    // Uninitialised until pushed: a lookup pays only for the levels it walks.
    alignas(Ref) std::byte bytes_[kCapacity * sizeof(Ref)];
    size_t size_ = 0;
  };
  struct Raw {
    std::string_view key;
    std::string_view value;
    uint32_t flags = 0;
  };

  explicit Cursor(Bucket* bucket) : bucket_(bucket) {}
  Error Push(uint64_t pgid);
  // Checks a page just pushed as the child at its parent's index: its layout, that a page below
  // a branch is not empty, and that its keys lie in the range the parent gives them; sets
  // ref.lo and ref.hi. mapped: the page lies in the mapping, where its layout check is kept.
  Error Admit(Ref& ref, bool mapped);
  Error Search(std::string_view k, uint64_t pgid);
  // Search's walk down, and its check of the keys beside the place reached in a page.
  Error Descend(std::string_view k, uint64_t pgid);
  [[gnu::noinline]] Error Beside(const Ref& ref, int lo) const;
  Error GoFirst();
  Error GoLast();
  Error GoNext();
  Error GoPrev();
  // Checks that element i of a page lies inside it.
  Error CheckElement(const Ref& ref, int i) const;
  Error CheckCurrent() const;
  // The item at the position reached by a move that returned err.
  Result<Item> Finish(Error err);
  // Positions at the first key not less than k; the current element is checked.
  Error SeekRaw(std::string_view k);
  // The element at the position; an empty key when off either end.
  Raw Current() const;
  static Item ToItem(const Raw& raw);
  // The leaf node at the cursor's position, reading the path into nodes.
  Result<Node*> CurrentNode();

  // Starts a walk in one direction (+1 forward, -1 back) from the current position, unless
  // one in that direction is already going.
  void BeginWalk(int direction);
  // Pushes a page met while walking: ErrCorrupt once the walk has met more pages than the
  // file holds.
  Error PushWalked(uint64_t pgid);
  // Next (+1) or Prev (-1): moves, then checks that the key reached lies further that way.
  Result<Item> Step(int direction);

  Bucket* bucket_;
  Path stack_;
  // Pages pushed by the walk in the current direction (0: none going).
  int walk_direction_ = 0;
  uint64_t walked_ = 0;
  // Whether the element at the position was checked by the move that reached it.
  bool checked_ = false;
  // Set while Search descends, which checks the range of each page itself.
  bool searching_ = false;
};

}  // namespace moxel::storage::engine
