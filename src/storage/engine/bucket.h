// Bucket: an ordered collection of keys and values (and nested buckets) inside a transaction.
//
// A Bucket is owned by its transaction, valid until it ends and used from its thread. Keys are
// 1 to 32768 bytes, values 0 to 2147483646 bytes, ordered bytewise. Keys that name nested
// buckets share the key space: Get gives no value for them and Put or Delete of such a key
// fails with ErrIncompatibleValue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "storage/engine/cursor.h"
#include "storage/engine/internal/page.h"

namespace moxel::storage::engine {

class Tx;
class Node;

class Bucket {
 public:
  // The value stored under key, or nullopt when the key is missing or names a bucket. The view
  // stays valid until the transaction ends (in a write transaction: until the next change).
  Result<std::optional<std::string_view>> Get(std::string_view key);
  // Stores value under key, replacing an earlier value. Write transactions only.
  Error Put(std::string_view key, std::string_view value);
  // Removes key; a missing key is no error. Write transactions only.
  Error Delete(std::string_view key);

  // The nested bucket named name: ErrBucketNotFound when missing, ErrIncompatibleValue when
  // name holds a plain value.
  Result<Bucket*> NestedBucket(std::string_view name);
  // Creates a nested bucket: ErrBucketExists when name is a bucket, ErrIncompatibleValue when
  // it is a plain key.
  Result<Bucket*> CreateBucket(std::string_view name);
  // As CreateBucket, but returns the existing bucket instead of ErrBucketExists.
  Result<Bucket*> CreateBucketIfNotExists(std::string_view name);
  // Deletes a nested bucket with everything in it.
  Error DeleteBucket(std::string_view name);

  engine::Cursor Cursor() { return engine::Cursor(this); }

  Tx& tx() const { return *tx_; }
  bool Writable() const;
  uint64_t Sequence() const { return sequence_; }
  // The root page id; 0 for an inline bucket.
  uint64_t RootPage() const { return root_; }

 private:
  friend class DB;
  friend class Tx;
  friend class engine::Cursor;
  friend class Node;

  explicit Bucket(Tx* tx) : tx_(tx) {}
  // A child bucket from its record value (bucket record, optionally followed by inline page).
  Result<std::unique_ptr<Bucket>> OpenChild(std::string_view value);
  // The node for page pgid, reading it when not yet read.
  Result<Node*> NodeFor(uint64_t pgid, Node* parent);
  // The page or node that pgid names in this bucket (pgid 0: the inline page).
  Error PageNode(uint64_t pgid, PageView* page, Node** node);
  Error ValidateKey(std::string_view key) const;

  Error Rebalance();
  Error Spill();
  bool Inlineable() const;
  size_t MaxInlineSize() const;
  std::string Record() const;
  std::string InlineValue() const;
  // Frees every page of this bucket (DeleteBucket).
  Error FreeAll();

  Tx* tx_;
  int depth_ = 0;  // nesting level below the root bucket
  uint64_t root_ = 0;
  uint64_t sequence_ = 0;
  // The inline page, when root_ is 0: in a write transaction an owned copy.
  std::string inline_copy_;
  const uint8_t* inline_page_ = nullptr;
  size_t inline_size_ = 0;
  Node* root_node_ = nullptr;
  std::unordered_map<uint64_t, Node*> nodes_;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> buckets_;
};

}  // namespace moxel::storage::engine
