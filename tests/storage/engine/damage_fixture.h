// The file the engine's damage tests change byte by byte: a bucket "b" of keys in leaves under
// one branch, rewritten a few times so that the free list holds pages, and where each of its
// parts lies.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "storage/engine/db.h"
#include "storage/engine/internal/page.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine::testing {

struct DamageLayout {
  uint64_t top = 0;     // the root bucket's root leaf, holding the record of bucket "b"
  uint64_t branch = 0;  // root page of bucket "b"
  std::vector<uint64_t> leaves;
  uint64_t freelist = 0;
  std::vector<uint64_t> free_ids;
  uint64_t hwm = 0;
  int meta_slot = 0;  // page of the newest meta
};

// Writes keys 0..keys-1 (key(i), value(i)) into bucket "b" of a new file at path, then puts
// keys 0, 97 and 194 again with rewrite(i), one transaction each.
inline DamageLayout BuildDamageFile(const std::string& path, int keys,
                                    const std::function<std::string(int)>& key,
                                    const std::function<std::string(int)>& value,
                                    const std::function<std::string(int)>& rewrite) {
  DamageLayout l;
  auto db = DB::Open(path);
  EXPECT_TRUE(db.has_value());
  EXPECT_FALSE((*db)->Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucket("b");
    if (!b) return b.error();
    for (int i = 0; i < keys; i++) {
      if (Error err = (*b)->Put(key(i), value(i))) return err;
    }
    return {};
  }));
  for (int round = 0; round < 3; round++) {
    EXPECT_FALSE((*db)->Update(
        [&](Tx& tx) { return (*tx.Bucket("b"))->Put(key(round * 97), rewrite(round * 97)); }));
  }
  EXPECT_FALSE((*db)->View([&](Tx& tx) -> Error {
    l.top = tx.meta().root;
    l.freelist = tx.meta().freelist;
    l.hwm = tx.meta().hwm;
    l.meta_slot = static_cast<int>(tx.ID() % 2);
    l.branch = (*tx.Bucket("b"))->RootPage();
    auto p = tx.Page(l.branch);
    EXPECT_EQ(p->flags(), kBranchPage);
    for (size_t i = 0; i < p->count(); i++) l.leaves.push_back(p->branch_pgid(i));
    auto fl = tx.Page(l.freelist);
    for (uint16_t i = 0; i < fl->count(); i++) {
      l.free_ids.push_back(Load64(fl->p + kPageHeaderSize + 8 * i));
    }
    return {};
  }));
  EXPECT_FALSE((*db)->Close());
  return l;
}

}  // namespace moxel::storage::engine::testing
