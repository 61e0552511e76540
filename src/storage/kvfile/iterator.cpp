/*
 * Walks a bucket's keys under a prefix in either direction and folds the keys below a delimiter
 * into one item. Next positions the cursor on its first call and advances it on later ones; if the
 * key is still in the group reported last, SkipPrefix jumps over the rest. The cursor moves may
 * land outside the prefix, so Next checks the key they return and ends the iteration there.
 */
#include "storage/kvfile/iterator.h"

namespace moxel::storage::kvfile {

std::optional<std::string> PrefixSuccessor(std::string_view prefix) {
  // Trailing 0xFF bytes cannot be raised, so they are dropped first: "a/" gives "a0", and "a"
  // followed by 0xFF gives "b".
  std::string next(prefix);
  while (!next.empty() && static_cast<unsigned char>(next.back()) == 0xFF) next.pop_back();
  if (next.empty()) return std::nullopt;
  next.back() = static_cast<char>(static_cast<unsigned char>(next.back()) + 1);
  return next;
}

Result<engine::Item> forward::PositionToFirst(std::string_view prefix, std::string_view first) {
  if (first.empty() || Key::Compare(first, prefix) < 0) return cursor_.Seek(prefix);
  return cursor_.Seek(first);
}

Result<engine::Item> forward::SkipPrefix(std::string_view prefix) {
  auto next = PrefixSuccessor(prefix);
  if (!next) return engine::Item{};
  return cursor_.Seek(*next);
}

Result<engine::Item> backward::PositionToFirst(std::string_view prefix, std::string_view first) {
  if (!prefix.empty()) {
    auto next = PrefixSuccessor(prefix);
    if (!next) {
      // Nothing sorts after the prefix's keys: the greatest key of the bucket is the start.
      if (first.empty()) return cursor_.Last();
    } else if (first.empty() || Key::Compare(*next, first) < 0) {
      // The successor is the first position past the prefix, so one step back reaches the prefix's
      // greatest key.
      auto found = cursor_.Seek(*next);
      if (!found.has_value()) return found;
      return cursor_.Prev();
    }
  } else if (first.empty()) {
    return cursor_.Last();
  }
  // Seek lands on the first key at or after the bound: with keys a and c and bound b it finds c,
  // and Prev gives a.
  auto found = cursor_.Seek(first);
  if (!found.has_value() || found->key == first) return found;
  return cursor_.Prev();
}

Result<engine::Item> backward::SkipPrefix(std::string_view prefix) {
  auto found = cursor_.Seek(prefix);
  if (!found.has_value()) return found;
  return cursor_.Prev();
}

bool CursorIterator::Next(const Context&, ListItem& item) {
  if (err_) return false;
  Result<engine::Item> got;
  if (start_) {
    got = cursor_.PositionToFirst(opts_.Prefix.view(), opts_.First.view());
    start_ = false;
  } else {
    got = cursor_.Advance();
  }
  if (got.has_value() && !opts_.Recurse && wasPrefix_ && got->key.starts_with(lastPrefix_)) {
    got = cursor_.SkipPrefix(lastPrefix_);
    wasPrefix_ = false;
  }
  if (!got.has_value()) {
    err_ = got.error();
    return false;
  }
  std::string_view key = got->key;
  if (key.empty() || !key.starts_with(opts_.Prefix.view())) return false;
  if (!opts_.Recurse) {
    // With "/" as the delimiter, prefix "a/" and key "a/b/c", the search starts at index 2, finds
    // index 3 and reports "a/b/".
    size_t p = key.find(Delimiter, opts_.Prefix.size());
    if (p != std::string_view::npos) {
      lastPrefix_.assign(key.substr(0, p + 1));
      item.Key.bytes().assign(lastPrefix_);
      item.Value.bytes().clear();
      item.IsPrefix = true;
      wasPrefix_ = true;
      return true;
    }
  }
  item.Key.bytes().assign(key);
  item.Value.bytes().assign(got->value.value_or(std::string_view()));
  item.IsPrefix = false;
  return true;
}

}  // namespace moxel::storage::kvfile
