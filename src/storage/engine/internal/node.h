// Node: the in-memory, changeable copy of a branch or leaf page inside a write transaction.
//
// A write transaction reads the pages on the path of each change into nodes, changes them, and
// at commit rebalances, splits and writes them into newly allocated pages. Nodes own their keys
// and values, so they stay valid when the file is mapped anew. Nodes belong to their
// transaction and are used from its thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "storage/engine/internal/inode_list.h"
#include "storage/engine/internal/page.h"

namespace moxel::storage::engine {

class Bucket;

class Node {
 public:
  Bucket* bucket = nullptr;
  bool leaf = false;
  bool unbalanced = false;
  bool spilled = false;
  std::string key;  // first key as read, the key the parent knows this node by
  uint64_t pgid = 0;
  Node* parent = nullptr;
  std::vector<Node*> children;  // materialized children, for spilling
  InodeList inodes;

  Node* Root();
  // Page form size: header plus, per element, element size, key and value.
  size_t Size() const;
  bool SizeLessThan(size_t v) const;
  size_t MinKeys() const { return leaf ? 1 : 2; }
  int ChildIndex(const Node* child) const;
  Result<Node*> ChildAt(size_t index);
  Result<Node*> NextSibling();
  Result<Node*> PrevSibling();

  // Inserts or replaces the element keyed old_key with new_key, value, pgid and flags.
  void Put(std::string_view old_key, std::string_view new_key, std::string_view value,
           uint64_t child_pgid, uint32_t flags);
  // As Put of a leaf value, given the index where a cursor found the key's place: used when
  // it is right, else the place is searched.
  void PutValueAt(size_t hint, std::string_view k, std::string_view value);
  void Del(std::string_view k);
  void RemoveChild(Node* target);

  // Fills the node from a page whose bounds were checked for avail bytes.
  Error Read(PageView p, uint64_t avail);
  // Writes the page form (header id left to the caller's buffer: id field is written too).
  void Write(uint8_t* buf, uint64_t id) const;

  // Splits at commit; see Bucket::Spill.
  std::vector<Node*> Split(size_t page_size);
  Error Spill();
  Error Rebalance();
  // Makes the page this node was read from pending.
  void Free();
};

}  // namespace moxel::storage::engine
