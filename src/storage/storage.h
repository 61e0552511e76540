// The key-value store contract.
//
// Keys and values are byte strings, ordered bytewise as unsigned bytes (a proper prefix sorts
// first). KeyValueStore is the interface of every backend; one store may be used from any
// number of threads at once. Iteration hands out items one at a time through an Iterator that is
// valid only inside the callback given to Iterate.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace moxel::storage {

// "key not found": the class of a lookup of a key that is not stored.
inline constexpr ErrorClass ErrKeyNotFound{"key not found"};
// "empty key": the class of an operation given a key of length 0.
inline constexpr ErrorClass ErrEmptyKey{"empty key"};
// "limit exceeded": more keys than LookupLimit in one call. Returned as LimitExceeded(), never
// with a message, so it prints as the bare text.
inline constexpr ErrorClass ErrLimitExceeded{"limit exceeded"};
Error LimitExceeded();

// The most keys ListKeys returns at once and GetAll accepts.
inline constexpr int LookupLimit = 1000;
// Separates the levels of a key for non-recursive iteration.
inline constexpr char Delimiter = '/';

// A byte string key. Cheap to move; copies own their bytes.
class Key {
 public:
  Key() = default;
  Key(std::string bytes) : bytes_(std::move(bytes)) {}  // NOLINT: keys are written as text
  Key(std::string_view bytes) : bytes_(bytes) {}        // NOLINT
  Key(const char* bytes) : bytes_(bytes) {}             // NOLINT

  bool IsZero() const { return bytes_.empty(); }
  // True when this key sorts strictly before other.
  bool Less(const Key& other) const { return Compare(bytes_, other.bytes_) < 0; }
  bool Equal(const Key& other) const { return bytes_ == other.bytes_; }
  // The bytes as text, unchanged.
  const std::string& String() const { return bytes_; }
  const std::string& MarshalBinary() const { return bytes_; }

  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }

  // Bytewise unsigned comparison: <0, 0, >0.
  static int Compare(std::string_view a, std::string_view b);

  friend bool operator==(const Key& a, const Key& b) { return a.bytes_ == b.bytes_; }

 private:
  std::string bytes_;
};

// A byte string value.
class Value {
 public:
  Value() = default;
  Value(std::string bytes) : bytes_(std::move(bytes)) {}  // NOLINT
  Value(std::string_view bytes) : bytes_(bytes) {}        // NOLINT
  Value(const char* bytes) : bytes_(bytes) {}             // NOLINT

  bool IsZero() const { return bytes_.empty(); }
  const std::string& MarshalBinary() const { return bytes_; }

  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  std::string& bytes() { return bytes_; }
  const std::string& bytes() const { return bytes_; }

  friend bool operator==(const Value& a, const Value& b) { return a.bytes_ == b.bytes_; }

 private:
  std::string bytes_;
};

// A list of keys.
class Keys : public std::vector<Key> {
 public:
  using std::vector<Key>::vector;
  // The keys as plain byte strings; the views share the keys' storage.
  std::vector<std::string_view> ByteSlices() const;
  // Each key as text.
  std::vector<std::string> Strings() const;
};

// A list of values; an absent entry (nullopt) is distinct from a present empty value.
using Values = std::vector<std::optional<Value>>;

// One item of an iteration: a stored key with its value, or a prefix item (IsPrefix) standing
// for every key below a "/" level, whose value is empty.
struct ListItem {
  storage::Key Key;
  storage::Value Value;
  bool IsPrefix = false;

  // Compares the keys only.
  bool Less(const ListItem& other) const { return Key.Less(other.Key); }
  friend bool operator==(const ListItem&, const ListItem&) = default;
};

// A list of items.
class Items : public std::vector<ListItem> {
 public:
  using std::vector<ListItem>::vector;
  size_t Len() const { return size(); }
  bool Less(size_t i, size_t j) const { return (*this)[i].Less((*this)[j]); }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
  // The keys in list order (copies; empty for no items).
  Keys GetKeys() const;
};

// What Iterate selects and in which order:
//  - only keys beginning with Prefix;
//  - forward from the first key not less than First (or than Prefix, when First is empty or
//    sorts before it), or with Reverse backward from the greatest key not greater than First
//    (or the greatest key beginning with Prefix, when First is empty);
//  - with Recurse every key; without, a key with a "/" after Prefix becomes one prefix item
//    (Prefix plus the remainder up to and including its first "/"), yielded once.
struct IterateOptions {
  storage::Key Prefix;
  storage::Key First;
  bool Recurse = false;
  bool Reverse = false;
};

// Hands out the items of one iteration.
class Iterator {
 public:
  virtual ~Iterator() = default;
  // Fills item with the next item and returns true, or returns false (leaving item as it is)
  // when there is none. The item's bytes may be overwritten by the following call.
  virtual bool Next(const Context& ctx, ListItem& item) = 0;
};

// A function serving as an Iterator.
class IteratorFunc : public Iterator {
 public:
  using Fn = std::function<bool(const Context&, ListItem&)>;
  explicit IteratorFunc(Fn fn) : fn_(std::move(fn)) {}
  bool Next(const Context& ctx, ListItem& item) override { return fn_(ctx, item); }

 private:
  Fn fn_;
};

// An Iterator over a fixed list: yields Items from Index on, then false for ever.
struct StaticIterator : Iterator {
  storage::Items Items;
  size_t Index = 0;

  StaticIterator() = default;
  explicit StaticIterator(storage::Items items) : Items(std::move(items)) {}
  bool Next(const Context& ctx, ListItem& item) override;
};

// The callback of Iterate; the iterator is valid only while it runs.
using IterateFunc = std::function<Error(const Context&, Iterator&)>;

// The contract of every store. Operations may be called from any number of threads.
class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;

  // Releases the store.
  virtual Error Close() = 0;
  // Removes key; a key that is not stored is no error. Empty key: ErrEmptyKey.
  virtual Error Delete(const Context& ctx, const Key& key) = 0;
  // A copy of the stored value; ErrKeyNotFound when not stored, ErrEmptyKey for an empty key.
  virtual Result<Value> Get(const Context& ctx, const Key& key) = 0;
  // One entry per key, in order, absent for keys not stored. More than LookupLimit keys fail
  // with LimitExceeded() before the store is touched.
  virtual Result<Values> GetAll(const Context& ctx, const Keys& keys) = 0;
  // Calls fn exactly once with an iterator over the selected items; returns fn's error or the
  // backend's own when it could not start.
  virtual Error Iterate(const Context& ctx, const IterateOptions& opts, const IterateFunc& fn) = 0;
  // ListKeys over this store.
  virtual Result<Keys> List(const Context& ctx, const Key& first, int limit) = 0;
  // Stores value under key, replacing any earlier value; done when it returns ok.
  virtual Error Put(const Context& ctx, const Key& key, const Value& value) = 0;
};

// Up to limit keys (limit <= 0 or > LookupLimit means LookupLimit) not less than first, in
// ascending order, copied out of the iteration; an empty list when there are none.
Result<Keys> ListKeys(const Context& ctx, KeyValueStore& store, const Key& first, int limit);

// Sorts items by key and collapses, in place, every key with a "/" after prefix into one prefix
// item. Every key must begin with prefix. Returns the collapsed list (a prefix of the input).
Items& SortAndCollapse(Items& items, const Key& prefix);

// Reverses items in place and returns them.
Items& ReverseItems(Items& items);

}  // namespace moxel::storage
