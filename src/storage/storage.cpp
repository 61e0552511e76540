/*
 * Orders keys bytewise, copies keys out of lists and iterations, and turns a flat item list into a
 * one-level listing. SortAndCollapse relies on the order of Key::Compare: keys sharing a level
 * become neighbours, so one pass that looks back at the last written item is enough. ListKeys
 * copies inside the Iterate callback, while the iterator is still valid.
 */
#include "storage/storage.h"

#include <algorithm>
#include <cstring>

namespace moxel::storage {

Error LimitExceeded() { return ErrLimitExceeded.Msg(""); }

int Key::Compare(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  // An empty view may hold a null pointer, which memcmp must not get even for length 0.
  if (n > 0) {
    int c = std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::vector<std::string_view> Keys::ByteSlices() const {
  std::vector<std::string_view> out;
  out.reserve(size());
  for (const Key& k : *this) out.push_back(k.view());
  return out;
}

std::vector<std::string> Keys::Strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const Key& k : *this) out.push_back(k.String());
  return out;
}

Keys Items::GetKeys() const {
  Keys out;
  out.reserve(size());
  for (const ListItem& item : *this) out.push_back(item.Key);
  return out;
}

bool StaticIterator::Next(const Context&, ListItem& item) {
  if (Index >= Items.size()) return false;
  item = Items[Index];
  ++Index;
  return true;
}

Result<Keys> ListKeys(const Context& ctx, KeyValueStore& store, const Key& first, int limit) {
  // Must come before the cast below, where a negative limit would become a huge size.
  if (limit <= 0 || limit > LookupLimit) limit = LookupLimit;
  Keys keys;
  keys.reserve(static_cast<size_t>(limit));
  IterateOptions opts;
  opts.First = first;
  opts.Recurse = true;
  Error err = store.Iterate(ctx, opts, [&](const Context& c, Iterator& it) -> Error {
    ListItem item;
    // The limit is tested first, so no item is fetched beyond the last one kept.
    while (limit > 0 && it.Next(c, item)) {
      keys.push_back(item.Key);
      --limit;
    }
    return Error();
  });
  if (err) return Fail(err);
  return keys;
}

Items& SortAndCollapse(Items& items, const Key& prefix) {
  std::sort(items.begin(), items.end(),
            [](const ListItem& a, const ListItem& b) { return a.Key.Less(b.Key); });
  size_t out = 0;
  bool last_is_collapsed = false;
  for (size_t i = 0; i < items.size(); ++i) {
    ListItem& cur = items[i];
    // With prefix a/, the sorted keys a/b/1, a/b/2 and a/c become a/b/ and a/c: the second is
    // skipped because it begins with the item just written.
    if (last_is_collapsed && cur.Key.view().starts_with(items[out - 1].Key.view())) continue;
    std::string_view rest = cur.Key.view().substr(std::min(prefix.size(), cur.Key.size()));
    // Searched before the move below, because rest views the bytes of cur.
    size_t p = rest.find(Delimiter);
    if (out != i) items[out] = std::move(cur);
    ListItem& written = items[out++];
    if (p == std::string_view::npos) {
      last_is_collapsed = false;
      continue;
    }
    written.Key.bytes().resize(prefix.size() + p + 1);
    written.Value.bytes().clear();
    written.IsPrefix = true;
    last_is_collapsed = true;
  }
  items.resize(out);
  return items;
}

Items& ReverseItems(Items& items) {
  std::reverse(items.begin(), items.end());
  return items;
}

}  // namespace moxel::storage
