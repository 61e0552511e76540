// The iterator of Client::Iterate over one engine cursor (internal to the backend).
//
// Forward and backward iteration differ only in three cursor moves (advancer); the iterator
// applies the prefix, first-key and non-recursive rules on top of them. A cursor error ends the
// iteration and is kept in err().
#pragma once

#include <optional>
#include <string>

#include "storage/engine/cursor.h"
#include "storage/storage.h"

namespace moxel::storage::kvfile {

// The first byte string after every key that begins with prefix, or nullopt when there is none
// (the prefix is empty or all 0xFF bytes).
std::optional<std::string> PrefixSuccessor(std::string_view prefix);

class advancer {
 public:
  virtual ~advancer() = default;
  virtual Result<engine::Item> PositionToFirst(std::string_view prefix, std::string_view first) = 0;
  virtual Result<engine::Item> SkipPrefix(std::string_view prefix) = 0;
  virtual Result<engine::Item> Advance() = 0;
};

class forward final : public advancer {
 public:
  explicit forward(engine::Cursor cursor) : cursor_(cursor) {}
  Result<engine::Item> PositionToFirst(std::string_view prefix, std::string_view first) override;
  Result<engine::Item> SkipPrefix(std::string_view prefix) override;
  Result<engine::Item> Advance() override { return cursor_.Next(); }

 private:
  engine::Cursor cursor_;
};

class backward final : public advancer {
 public:
  explicit backward(engine::Cursor cursor) : cursor_(cursor) {}
  Result<engine::Item> PositionToFirst(std::string_view prefix, std::string_view first) override;
  Result<engine::Item> SkipPrefix(std::string_view prefix) override;
  Result<engine::Item> Advance() override { return cursor_.Prev(); }

 private:
  engine::Cursor cursor_;
};

class CursorIterator final : public Iterator {
 public:
  CursorIterator(advancer& cursor, const IterateOptions& opts) : cursor_(cursor), opts_(opts) {}
  bool Next(const Context& ctx, ListItem& item) override;
  const Error& err() const { return err_; }

 private:
  advancer& cursor_;
  const IterateOptions& opts_;
  bool start_ = true;
  std::string lastPrefix_;
  bool wasPrefix_ = false;
  Error err_;
};

}  // namespace moxel::storage::kvfile
