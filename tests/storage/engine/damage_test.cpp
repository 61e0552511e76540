// Damaged files: every read fails with "database corrupt" or gives the whole right answer, never a
// crash, a loop or a wrong answer; every write on a damaged file fails and leaves it as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/format.h"
#include "damage_fixture.h"
#include "storage/engine/check.h"
#include "storage/engine/db.h"
#include "storage/engine/internal/meta.h"
#include "storage/engine/internal/page.h"
#include "storage/engine/tx.h"
#include "test_util.h"

namespace moxel::storage::engine {
namespace {

using testing::ErrOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

constexpr uint32_t kPS = 4096;
constexpr int kKeys = 500;

std::string KeyOf(int i) { return Format("%04d", i); }

// Where things are in a file made by Build.
using Layout = testing::DamageLayout;

// A bucket "b" of 500 keys in leaves under one branch, rewritten a few times so that the free
// list holds pages.
Layout Build(const std::string& path) {
  Layout l = testing::BuildDamageFile(
      path, kKeys, KeyOf, [](int) { return std::string(100, 'v'); },
      [](int) { return std::string("w"); });
  EXPECT_GE(l.leaves.size(), 4u);
  EXPECT_GE(l.free_ids.size(), 2u);
  return l;
}

uint8_t* PageAt(std::vector<uint8_t>& f, uint64_t id) { return f.data() + id * kPS; }

// Rewrites the free list page with the given ids (the page keeps its place).
void SetFreeIds(std::vector<uint8_t>& f, const Layout& l, const std::vector<uint64_t>& ids) {
  uint8_t* p = PageAt(f, l.freelist);
  Store16(p + 10, static_cast<uint16_t>(ids.size()));
  for (size_t i = 0; i < ids.size(); i++) Store64(p + kPageHeaderSize + 8 * i, ids[i]);
}

// Changes the newest meta record and gives it a fresh checksum.
void EditMeta(std::vector<uint8_t>& f, int slot, const std::function<void(Meta&)>& edit) {
  uint8_t* p = PageAt(f, static_cast<uint64_t>(slot));
  Meta m = Meta::Decode(p);
  edit(m);
  std::vector<uint8_t> page(kPS);
  m.EncodePage(page.data());
  Store64(page.data(), static_cast<uint64_t>(slot));
  std::copy(page.begin(), page.end(), p);
}

// Reads everything of bucket "b" both ways and looks every key up; returns the first error.
Error ReadAll(DB& db, std::vector<std::string>* forward) {
  return db.View([&](Tx& tx) -> Error {
    auto b = tx.Bucket("b");
    if (!b) return b.error();
    auto c = (*b)->Cursor();
    Result<Item> it = c.First();
    for (; it && !it->end(); it = c.Next()) forward->emplace_back(it->key);
    if (!it) return it.error();
    for (it = c.Last(); it && !it->end(); it = c.Prev()) {
    }
    if (!it) return it.error();
    for (int i = 0; i < kKeys; i++) {
      if (auto g = (*b)->Get(KeyOf(i)); !g) return g.error();
    }
    return {};
  });
}

Error WriteSome(DB& db) {
  return db.Update([](Tx& tx) -> Error {
    auto b = tx.Bucket("b");
    if (!b) return b.error();
    for (int i = 0; i < kKeys; i += 7) {
      if (Error err = (*b)->Put(KeyOf(i), std::string(300, 'n'))) return err;
    }
    return (*b)->Put("new", "value");
  });
}

struct Case {
  const char* name;
  std::function<void(std::vector<uint8_t>&, const Layout&)> damage;
  bool reads_fail;   // reading the bucket fails; otherwise it gives every key in order
  const char* text;  // part of the error of reads (when they fail) and of writes
  // False where a write need not pass through the damage: it may then succeed, or fail as a
  // refused write does.
  bool writes_fail = true;
};

void Expect(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  const std::string path = dir.File("db");
  const Layout l = Build(path);
  std::vector<uint8_t> f = ReadAll(path);
  c.damage(f, l);
  WriteAll(path, f);

  auto db = DB::Open(path);
  if (!db) {
    // Refused when opening: as good as refusing each operation, if it says why.
    EXPECT_TRUE(Is(db.error(), ErrCorrupt)) << db.error().String();
    EXPECT_NE(db.error().String().find(c.text), std::string::npos) << db.error().String();
    EXPECT_EQ(ReadAll(path), f);
    return;
  }
  std::vector<std::string> keys;
  Error err = ReadAll(**db, &keys);
  if (c.reads_fail) {
    EXPECT_TRUE(Is(err, ErrCorrupt)) << err.String();
    EXPECT_NE(err.String().find(c.text), std::string::npos) << err.String();
  } else {
    EXPECT_FALSE(err) << err.String();
    ASSERT_EQ(keys.size(), size_t(kKeys));
    for (int i = 0; i < kKeys; i++) EXPECT_EQ(keys[i], KeyOf(i));
  }
  err = WriteSome(**db);
  if (!c.writes_fail && !err) {
    EXPECT_FALSE((*db)->Close());
    return;
  }
  EXPECT_TRUE(Is(err, ErrCorrupt)) << "writing: " << err.String();
  EXPECT_NE(err.String().find(c.text), std::string::npos) << err.String();
  err = (*db)->Update([](Tx& tx) { return tx.DeleteBucket("b"); });
  EXPECT_TRUE(Is(err, ErrCorrupt)) << err.String();
  EXPECT_FALSE((*db)->Close());
  EXPECT_EQ(ReadAll(path), f) << "a refused write changed the file";
}

TEST(Damage, WritesAreRefusedBeforeTheyAllocate) {
  const Case cases[] = {
      {"free list names a live leaf",
       [](auto& f, const Layout& l) {
         std::vector<uint64_t> ids = l.free_ids;
         ids.push_back(l.leaves[1]);
         std::sort(ids.begin(), ids.end());
         SetFreeIds(f, l, ids);
       },
       false, "free list"},
      {"free list names the branch",
       [](auto& f, const Layout& l) {
         std::vector<uint64_t> ids = l.free_ids;
         ids.push_back(l.branch);
         std::sort(ids.begin(), ids.end());
         SetFreeIds(f, l, ids);
       },
       // The branch is the root of the bucket, which reads then refuse.
       true, "free list"},
      {"free list names a page twice",
       [](auto& f, const Layout& l) {
         std::vector<uint64_t> ids = l.free_ids;
         ids.insert(ids.begin() + 1, ids[0]);
         SetFreeIds(f, l, ids);
       },
       false, "free list"},
      {"free list out of order",
       [](auto& f, const Layout& l) {
         std::vector<uint64_t> ids = l.free_ids;
         std::swap(ids[0], ids[1]);
         SetFreeIds(f, l, ids);
       },
       false, "free list"},
      {"free list names its own page",
       [](auto& f, const Layout& l) {
         std::vector<uint64_t> ids = l.free_ids;
         ids.push_back(l.freelist);
         std::sort(ids.begin(), ids.end());
         SetFreeIds(f, l, ids);
       },
       false, "free list"},
      {"leaf overflow claims its neighbour",
       [](auto& f, const Layout& l) {
         std::vector<uint64_t> sorted = l.leaves;
         std::sort(sorted.begin(), sorted.end());
         uint64_t victim = 0;
         for (size_t i = 0; i + 1 < sorted.size(); i++) {
           if (sorted[i + 1] == sorted[i] + 1) victim = sorted[i];
         }
         ASSERT_NE(victim, 0u) << "no two adjacent leaves";
         Store32(PageAt(f, victim) + 12, 1);
       },
       false, "page"},
  };
  for (const Case& c : cases) Expect(c);
}

TEST(Damage, WalksAreBoundedByTheFile) {
  const Case cases[] = {
      {"branch whose two children are the same page",
       [](auto& f, const Layout& l) {
         Store64(PageAt(f, l.branch) + kPageHeaderSize + kElementSize + 8, l.leaves[0]);
       },
       true, "page"},
      {"every branch element names the first leaf",
       [](auto& f, const Layout& l) {
         for (size_t i = 0; i < l.leaves.size(); i++) {
           Store64(PageAt(f, l.branch) + kPageHeaderSize + i * kElementSize + 8, l.leaves[0]);
         }
       },
       true, "page"},
      {"leaf key of length 0",
       [](auto& f, const Layout& l) {
         Store32(PageAt(f, l.leaves[0]) + kPageHeaderSize + 2 * kElementSize + 8, 0);
       },
       true, "empty key"},
      {"keys out of order in a leaf",
       [](auto& f, const Layout& l) {
         uint8_t* p = PageAt(f, l.leaves[1]);
         PageView v{p};
         // Element 3's key made greater than element 4's.
         uint8_t* key = p + kPageHeaderSize + 3 * kElementSize + Load32(v.elem(3) + 4);
         key[0] = '9';
       },
       true, "increase"},
      {"keys of one leaf repeated in the next",
       [](auto& f, const Layout& l) {
         std::copy(PageAt(f, l.leaves[0]), PageAt(f, l.leaves[0]) + kPS, PageAt(f, l.leaves[1]));
         Store64(PageAt(f, l.leaves[1]), l.leaves[1]);
       },
       // Lookups meet the repeated keys outside the range the branch gives the leaf.
       true, "range", false},
  };
  for (const Case& c : cases) Expect(c);
}

// Branch pages stacked forty deep, each naming the next one twice, over an empty leaf: 2^39
// paths through 41 pages. Every walker must notice the second visit instead of taking them all.
TEST(Damage, SharedSubtreesAreRefusedNotWalked) {
  TempDir dir;
  const std::string path = dir.File("db");
  const Layout l = Build(path);
  std::vector<uint8_t> f = ReadAll(path);
  const uint64_t first = l.hwm;
  constexpr int kLevels = 40;
  // A whole mapping's worth, so that opening the file does not extend it.
  size_t size = 32768;
  while (size < (first + kLevels + 2) * kPS) size *= 2;
  f.resize(std::max(f.size(), size), 0);
  for (int i = 0; i < kLevels; i++) {
    uint8_t* p = PageAt(f, first + i);
    std::fill(p, p + kPS, 0);
    Store64(p, first + i);
    Store16(p + 8, kBranchPage);
    Store16(p + 10, 2);
    for (int e = 0; e < 2; e++) {
      uint8_t* el = p + kPageHeaderSize + e * kElementSize;
      Store32(el, static_cast<uint32_t>(2 * kElementSize - e * kElementSize + e));
      Store32(el + 4, 1);
      Store64(el + 8, first + i + 1);
    }
    p[kPageHeaderSize + 2 * kElementSize] = 'a';
    p[kPageHeaderSize + 2 * kElementSize + 1] = 'b';
  }
  uint8_t* leaf = PageAt(f, first + kLevels);
  std::fill(leaf, leaf + kPS, 0);
  Store64(leaf, first + kLevels);
  Store16(leaf + 8, kLeafPage);
  // Bucket "b" now starts at the top of the stack.
  PageView top{PageAt(f, l.top)};
  ASSERT_EQ(top.leaf_key(0), "b");
  Store64(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(top.leaf_value(0).data())), first);
  EditMeta(f, l.meta_slot, [&](Meta& m) { m.hwm = first + kLevels + 1; });
  WriteAll(path, f);

  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  std::vector<std::string> keys;
  Error err = ReadAll(**db, &keys);
  EXPECT_TRUE(Is(err, ErrCorrupt)) << err.String();
  // The second child's first key lies below its separator; a walk that went on would meet
  // the page again.
  EXPECT_TRUE(err.String().find("reached twice") != std::string::npos ||
              err.String().find("outside the range") != std::string::npos)
      << err.String();
  err = (*db)->Update([](Tx& tx) { return tx.DeleteBucket("b"); });
  EXPECT_TRUE(Is(err, ErrCorrupt)) << err.String();
  err = WriteSome(**db);
  EXPECT_TRUE(Is(err, ErrCorrupt)) << err.String();
  std::vector<std::string> problems;
  ASSERT_FALSE((*db)->View([&](Tx& tx) {
    problems = Check(tx);
    return Error();
  }));
  EXPECT_FALSE(problems.empty());
  EXPECT_FALSE((*db)->Close());
  EXPECT_EQ(ReadAll(path), f);
}

// What the check reports beyond what stops the engine: each damage below leaves the file
// readable, and the check names it.
TEST(Damage, CheckReportsWhatTheEngineTolerates) {
  struct CheckCase {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const Layout&)> damage;
    const char* report;
  };
  auto elem = [](std::vector<uint8_t>& f, uint64_t page, size_t i) {
    return PageAt(f, page) + kPageHeaderSize + i * kElementSize;
  };
  const CheckCase cases[] = {
      {"meta pages swapped",
       [](auto& f, const Layout&) { std::swap_ranges(PageAt(f, 0), PageAt(f, 1), PageAt(f, 1)); },
       "which belongs in meta page"},
      {"newest meta torn",
       [](auto& f, const Layout& l) { PageAt(f, static_cast<uint64_t>(l.meta_slot))[72] ^= 1; },
       "checksum error; the store opens at the older state"},
      {"unknown element flags",
       [&](auto& f, const Layout& l) { Store32(elem(f, l.leaves[2], 4), 0x08); },
       "element 4 has unknown flags 0x08"},
      {"gap in a leaf",
       [&](auto& f, const Layout& l) {
         PageView v{PageAt(f, l.leaves[2])};
         const size_t last = v.count() - 1;
         Store32(elem(f, l.leaves[2], last) + 4, Load32(v.elem(last) + 4) + 3);
       },
       "gap before the data of element"},
      {"overlap in a leaf",
       [&](auto& f, const Layout& l) {
         PageView v{PageAt(f, l.leaves[2])};
         Store32(elem(f, l.leaves[2], 5) + 4, Load32(v.elem(5) + 4) - 1);
       },
       "overlap before the data of element 5"},
      {"transaction id at its maximum",
       [](auto& f, const Layout& l) {
         EditMeta(f, l.meta_slot, [&](Meta& m) {
           m.txid = std::numeric_limits<uint64_t>::max() - (l.meta_slot == 1 ? 0 : 1);
         });
         EditMeta(f, 1, [&](Meta& m) { m.txid = std::numeric_limits<uint64_t>::max(); });
       },
       "meta page 1: transaction id 18446744073709551615 is at its maximum"},
      {"page neither reachable nor free",
       [](auto& f, const Layout& l) {
         std::vector<uint64_t> ids(l.free_ids.begin() + 1, l.free_ids.end());
         SetFreeIds(f, l, ids);
       },
       "neither in use nor free"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("db");
    const Layout l = Build(path);
    std::vector<uint8_t> f = ReadAll(path);
    c.damage(f, l);
    WriteAll(path, f);
    Options o;
    o.read_only = true;
    auto db = DB::Open(path, o);
    ASSERT_TRUE(db.has_value()) << db.error().String();
    std::vector<std::string> problems;
    ASSERT_FALSE((*db)->View([&](Tx& tx) {
      problems = Check(tx);
      return Error();
    }));
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    EXPECT_NE(all.find(c.report), std::string::npos) << all;
  }
}

// An inline bucket larger than a quarter page: no writer of the format makes one.
TEST(Damage, CheckReportsAnOversizedInlineBucket) {
  TempDir dir;
  const std::string path = dir.File("db");
  ASSERT_TRUE(DB::Open(path).has_value());
  std::vector<uint8_t> f = ReadAll(path);
  // The root leaf (page 3) holds bucket "b" inline with one key of a 2000-byte value.
  std::vector<uint8_t> inl(kPageHeaderSize + kElementSize + 1 + 2000, 0);
  Store16(&inl[8], kLeafPage);
  Store16(&inl[10], 1);
  Store32(&inl[kPageHeaderSize + 4], kElementSize);
  Store32(&inl[kPageHeaderSize + 8], 1);
  Store32(&inl[kPageHeaderSize + 12], 2000);
  inl[kPageHeaderSize + kElementSize] = 'k';
  uint8_t* p = PageAt(f, 3);
  std::fill(p, p + kPS, 0);
  Store64(p, 3);
  Store16(p + 8, kLeafPage);
  Store16(p + 10, 1);
  Store32(p + kPageHeaderSize, kBucketLeafFlag);
  Store32(p + kPageHeaderSize + 4, kElementSize);
  Store32(p + kPageHeaderSize + 8, 1);
  Store32(p + kPageHeaderSize + 12, static_cast<uint32_t>(kBucketRecordSize + inl.size()));
  p[kPageHeaderSize + kElementSize] = 'b';
  std::copy(inl.begin(), inl.end(), p + kPageHeaderSize + kElementSize + 1 + kBucketRecordSize);
  WriteAll(path, f);
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  std::vector<std::string> problems;
  ASSERT_FALSE((*db)->View([&](Tx& tx) {
    EXPECT_EQ((**(*tx.Bucket("b"))->Get("k")).size(), 2000u);
    problems = Check(tx);
    return Error();
  }));
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0],
            "bucket \"b\": inline page of 2033 bytes, more than the 1024 an inline "
            "bucket may hold");
}

// Two buckets nested in an inline bucket whose elements share their bytes: walking into them
// could branch at every level, so the inline bucket is refused when it is opened.
TEST(Damage, InlineBucketWithOverlappingElementsIsRefused) {
  TempDir dir;
  const std::string path = dir.File("db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE((*db)->Update([](Tx& tx) -> Error {
      auto b = tx.CreateBucket("b");
      if (!b) return b.error();
      if (Error err = (*b)->Put("k1", "aaaa")) return err;
      return (*b)->Put("k2", "bbbb");
    }));
    ASSERT_FALSE((*db)->Close());
  }
  std::vector<uint8_t> f = ReadAll(path);
  // The inline page follows the record in the value of "b"; its element 1 is made to point at
  // element 0's bytes.
  const uint8_t rec[] = {'k', '1', 'a', 'a', 'a', 'a', 'k', '2'};
  auto at = std::search(f.begin(), f.end(), std::begin(rec), std::end(rec));
  ASSERT_NE(at, f.end());
  uint8_t* inline_page = &*at - (kPageHeaderSize + 2 * kElementSize);
  ASSERT_EQ(Load16(inline_page + 8), kLeafPage);
  Store32(inline_page + kPageHeaderSize + kElementSize + 4, kElementSize + 2);
  WriteAll(path, f);
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value());
  Error err = (*db)->View([](Tx& tx) { return ErrOf(tx.Bucket("b")); });
  EXPECT_TRUE(Is(err, ErrCorrupt)) << err.String();
  EXPECT_NE(err.String().find("overlaps"), std::string::npos) << err.String();
}

// Swapped meta pages read as they are, but a commit would write over the current state's
// meta page instead of the older one's, so writes are refused.
TEST(Damage, SwappedMetaPagesRefuseWrites) {
  TempDir dir;
  const std::string path = dir.File("db");
  Build(path);
  std::vector<uint8_t> f = ReadAll(path);
  std::swap_ranges(PageAt(f, 0), PageAt(f, 1), PageAt(f, 1));
  WriteAll(path, f);
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  std::vector<std::string> keys;
  EXPECT_FALSE(ReadAll(**db, &keys));
  EXPECT_EQ(keys.size(), size_t(kKeys));
  Error err = WriteSome(**db);
  EXPECT_TRUE(Is(err, ErrCorrupt)) << err.String();
  EXPECT_NE(err.String().find("meta page of transaction"), std::string::npos) << err.String();
  EXPECT_FALSE((*db)->Close());
  EXPECT_EQ(ReadAll(path), f);
}

TEST(Damage, ImpossibleMetaValuesAreRefused) {
  // Damage to the newest meta alone: it is not believed and the older state is used.
  struct MetaCase {
    const char* name;
    std::function<void(Meta&, const Layout&)> edit;
  };
  const MetaCase cases[] = {
      {"root 0", [](Meta& m, const Layout&) { m.root = 0; }},
      {"root is a meta page", [](Meta& m, const Layout&) { m.root = 1; }},
      {"root at the high-water mark", [](Meta& m, const Layout& l) { m.root = l.hwm; }},
      {"free list 0", [](Meta& m, const Layout&) { m.freelist = 0; }},
      {"free list past the high-water mark",
       [](Meta& m, const Layout& l) { m.freelist = l.hwm + 5; }},
      {"high-water mark below the first data page", [](Meta& m, const Layout&) { m.hwm = 2; }},
  };
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("db");
    const Layout l = Build(path);
    std::vector<uint8_t> f = ReadAll(path);
    uint64_t newest = 0;
    {
      Meta m = Meta::Decode(PageAt(f, static_cast<uint64_t>(l.meta_slot)));
      newest = m.txid;
    }
    EditMeta(f, l.meta_slot, [&](Meta& m) { c.edit(m, l); });
    WriteAll(path, f);
    {
      auto db = DB::Open(path);
      ASSERT_TRUE(db.has_value()) << db.error().String();
      EXPECT_FALSE((*db)->View([&](Tx& tx) {
        EXPECT_EQ(tx.ID(), newest - 1);
        return Error();
      }));
      EXPECT_FALSE((*db)->Close());
    }
    // Both metas damaged alike: the open fails and says why.
    f = ReadAll(path);
    EditMeta(f, 1 - l.meta_slot, [&](Meta& m) { c.edit(m, l); });
    WriteAll(path, f);
    auto db = DB::Open(path);
    ASSERT_FALSE(db.has_value());
    EXPECT_TRUE(Is(db.error(), ErrCorrupt)) << db.error().String();
    EXPECT_EQ(ReadAll(path), f);
  }
}

// 16 zero bytes over the root field and the checksum of both metas: a zero checksum is taken
// without comparison, so only the root's own check stands between the file and a crash.
TEST(Damage, ZeroedRootAndChecksumIsRefused) {
  TempDir dir;
  const std::string path = dir.File("db");
  Build(path);
  std::vector<uint8_t> f = ReadAll(path);
  for (uint64_t slot = 0; slot < 2; slot++) {
    Store64(PageAt(f, slot) + 32, 0);
    Store64(PageAt(f, slot) + 72, 0);
  }
  WriteAll(path, f);
  for (bool ro : {true, false}) {
    Options o;
    o.read_only = ro;
    auto db = DB::Open(path, o);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().String().rfind("database corrupt: ", 0), 0u) << db.error().String();
  }
  EXPECT_EQ(ReadAll(path), f);
}

TEST(Damage, TransactionIdAtItsMaximumIsNotWrapped) {
  TempDir dir;
  const std::string path = dir.File("db");
  const Layout l = Build(path);
  std::vector<uint8_t> f = ReadAll(path);
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The newest meta page of an id at its maximum is page 1 (odd ids go there).
  EditMeta(f, l.meta_slot, [&](Meta& m) { m.txid = l.meta_slot == 1 ? kMax : kMax - 1; });
  WriteAll(path, f);
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  uint64_t seen = 0;
  EXPECT_FALSE((*db)->View([&](Tx& tx) {
    seen = tx.ID();
    return ErrOf(tx.Bucket("b"));
  }));
  // One commit may still be possible (from kMax - 1); the one that would wrap is refused.
  Error err;
  for (int i = 0; i < 2 && !err; i++) err = WriteSome(**db);
  EXPECT_TRUE(Is(err, ErrCorrupt)) << err.String() << " at id " << seen;
  EXPECT_NE(err.String().find("transaction id"), std::string::npos) << err.String();
  EXPECT_FALSE((*db)->Close());
  auto again = DB::Open(path);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE((*again)->View([&](Tx& tx) {
    EXPECT_EQ(tx.ID(), kMax);
    return ErrOf(tx.Bucket("b"));
  }));
}

}  // namespace
}  // namespace moxel::storage::engine
