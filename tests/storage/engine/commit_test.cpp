// The commit path and the free list: how much of the file a workload keeps, how much a small
// commit writes, and the batched write with one writer. Real files throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fault_env.h"
#include "storage/engine/check.h"
#include "storage/engine/db.h"
#include "storage/engine/internal/page.h"
#include "storage/engine/tx.h"
#include "test_util.h"

namespace moxel::storage::engine {
namespace {

using testing::TempDir;

std::string Key(int i) { return "key-" + std::to_string(1000000 + (i * 7919) % 1000003); }

Error Put(DB& db, int from, int to, size_t value_size = 200) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    for (int i = from; i < to; i++) {
      if (Error err = (*b)->Put(Key(i), std::string(value_size, char('a' + i % 26)))) return err;
    }
    return {};
  });
}

Error Delete(DB& db, int from, int to) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.Bucket("b");
    if (!b) return b.error();
    for (int i = from; i < to; i++) {
      if (Error err = (*b)->Delete(Key(i))) return err;
    }
    return {};
  });
}

struct Shape {
  uint64_t hwm = 0;         // page slots in use
  uint64_t free_ids = 0;    // ids on the committed free-list page
  uint64_t list_pages = 0;  // slots of that page
  std::vector<std::string> problems;
};

Shape ShapeOf(DB& db) {
  Shape s;
  Error err = db.View([&](Tx& tx) -> Error {
    s.hwm = tx.meta().hwm;
    auto p = tx.Page(tx.meta().freelist);
    if (!p) return p.error();
    s.free_ids = p->count() == 0xFFFF ? Load64(p->p + kPageHeaderSize) : p->count();
    s.list_pages = p->overflow() + 1;
    s.problems = Check(tx);
    return {};
  });
  EXPECT_FALSE(err) << err.String();
  return s;
}

// Inserting and deleting the same keys over and over while a reader holds an old state half of
// the time (ten rounds open, ten closed): the pages that later commits wrote and freed again are
// no part of what the reader sees, so they are reused at once, and the file stays near what one
// round needs instead of growing for as long as the reader is open; the reader still reads its
// state whole at the end.
TEST(Commit, ChurnWithALongReaderStaysBounded) {
  TempDir dir;
  // Mapped large enough from the start: a write that has to enlarge the mapping waits for the
  // reader, which this thread holds. The file stays sparse; its growth is read off the meta.
  Options o;
  o.initial_mmap_size = 1ull << 30;
  auto db = DB::Open(dir.File("churn.db"), o);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  ASSERT_FALSE(Put(**db, 100000, 100300));  // a few live keys that stay
  constexpr int kRounds = 200, kKeys = 10000, kSpan = 10;
  std::map<std::string, std::string> expected;  // what the reader sees: all keys put
  for (int i : {0, 100000}) {
    for (int j = i; j < i + (i == 0 ? kKeys : 300); j++) {
      expected[Key(j)] = std::string(200, char('a' + j % 26));
    }
  }
  uint64_t first_round = 0, most = 0;
  std::unique_ptr<Tx> reader;
  for (int r = 0; r < kRounds; r++) {
    ASSERT_FALSE(Put(**db, 0, kKeys));
    if (r % (2 * kSpan) == 0) {
      auto tx = (*db)->Begin(false);
      ASSERT_TRUE(tx.has_value());
      reader = std::move(*tx);
    }
    ASSERT_FALSE(Delete(**db, 0, kKeys));
    if (r % (2 * kSpan) == kSpan - 1) {
      // The reader still sees its state whole: none of its pages was reused under it.
      size_t keys = 0, wrong = 0;
      auto c = (*reader->Bucket("b"))->Cursor();
      auto it = c.First();
      for (; it && !it->end(); it = c.Next()) {
        keys++;
        auto want = expected.find(std::string(it->key));
        if (want == expected.end() || *it->value != want->second) wrong++;
      }
      ASSERT_TRUE(it) << it.error().String();
      EXPECT_EQ(keys, expected.size());
      EXPECT_EQ(wrong, 0u);
      ASSERT_FALSE(reader->Rollback());
      reader.reset();
    }
    const uint64_t hwm = ShapeOf(**db).hwm;
    if (r == 0) first_round = hwm;
    most = std::max(most, hwm);
  }
  Shape end = ShapeOf(**db);
  EXPECT_TRUE(end.problems.empty()) << end.problems.front();
  EXPECT_LE(most, 2 * first_round) << "pages after the first round: " << first_round;
  ASSERT_FALSE((*db)->Close());
}

// Emptying a large store gives its pages back: a later small commit writes a free list of a few
// pages, not one that names every page the data once used, and the file is sound and reopens.
TEST(Commit, FreedPagesAtTheEndLeaveTheFile) {
  TempDir dir;
  const std::string path = dir.File("shrink.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE(Put(**db, 0, 20000));
    const uint64_t full = ShapeOf(**db).hwm;
    ASSERT_FALSE(Delete(**db, 0, 20000));
    ASSERT_FALSE(Put(**db, 0, 10));
    ASSERT_FALSE(Put(**db, 10, 20));
    Shape s = ShapeOf(**db);
    EXPECT_TRUE(s.problems.empty()) << s.problems.front();
    EXPECT_LT(s.hwm, full / 10) << "of " << full;
    EXPECT_LT(s.free_ids, 64u);
    EXPECT_EQ(s.list_pages, 1u);
    ASSERT_FALSE((*db)->Close());
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  ASSERT_FALSE(Put(**db, 20, 30));
  Shape s = ShapeOf(**db);
  EXPECT_TRUE(s.problems.empty()) << s.problems.front();
  int keys = 0;
  ASSERT_FALSE((*db)->View([&](Tx& tx) -> Error {
    auto c = (*tx.Bucket("b"))->Cursor();
    for (auto it = c.First(); it && !it->end(); it = c.Next()) keys++;
    return {};
  }));
  EXPECT_EQ(keys, 30);
}

// Puts keys from to to into bucket "b", or spread over the nested buckets "n0".."n<nested-1>"
// of it.
Error PutSpread(DB& db, int from, int to, int nested) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    for (int i = from; i < to; i++) {
      Bucket* into = *b;
      if (nested > 0) {
        auto n = (*b)->CreateBucketIfNotExists("n" + std::to_string(i % nested));
        if (!n) return n.error();
        into = *n;
      }
      if (Error err = into->Put(Key(i), std::string(200, char('a' + i % 26)))) return err;
    }
    return {};
  });
}

// Every key of 0 .. keys-1 with its value, in bucket "b" or its nested buckets; the number of
// keys found wrong, missing or extra.
size_t WrongKeys(Tx& tx, int keys, int nested) {
  auto b = tx.Bucket("b");
  if (!b) return size_t(keys) + 1;
  size_t wrong = 0, seen = 0;
  for (int n = 0; n < std::max(nested, 1); n++) {
    Bucket* from = *b;
    if (nested > 0) {
      auto nb = (*b)->NestedBucket("n" + std::to_string(n));
      if (!nb) return size_t(keys) + 1;
      from = *nb;
    }
    auto c = from->Cursor();
    auto it = c.First();
    for (; it && !it->end(); it = c.Next()) seen++;
    if (!it) return size_t(keys) + 1;
  }
  for (int i = 0; i < keys; i++) {
    Bucket* from = *b;
    if (nested > 0) from = *(*b)->NestedBucket("n" + std::to_string(i % nested));
    auto v = from->Get(Key(i));
    if (!v || !v->has_value() || **v != std::string(200, char('a' + i % 26))) wrong++;
  }
  return wrong + (seen > size_t(keys) ? seen - size_t(keys) : 0);
}

// A store loaded in ten transactions of keys in random order: each rewrites most of the tree
// and frees the old copy of what it touched, nearly half of the file. After one more small
// commit the free list is short again and the file's used pages are close to the live ones;
// everything reads back, also for a reader that held the state from before the last load, and
// the file is sound and reopens.
TEST(Commit, ALoadInChunksLeavesAShortFreeList) {
  struct Case {
    const char* name;
    int nested;   // nested buckets the keys are spread over (0: bucket "b" itself)
    bool reader;  // a reader open from before the last chunk until after it
  };
  const Case cases[] = {
      {"one bucket", 0, false},
      {"nested buckets", 4, false},
      {"a reader open across the last chunk", 0, true},
  };
  constexpr int kChunk = 5000, kChunks = 10;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = dir.File("chunks.db");
    {
      Options o;
      o.initial_mmap_size = 1ull << 30;  // the reader must not hold up a remap
      auto db = DB::Open(path, o);
      ASSERT_TRUE(db.has_value()) << db.error().String();
      std::unique_ptr<Tx> reader;
      for (int c = 0; c < kChunks; c++) {
        if (tc.reader && c == kChunks - 1) {
          auto tx = (*db)->Begin(false);
          ASSERT_TRUE(tx.has_value());
          reader = std::move(*tx);
        }
        ASSERT_FALSE(PutSpread(**db, c * kChunk, (c + 1) * kChunk, tc.nested));
      }
      if (reader != nullptr) {
        EXPECT_EQ(WrongKeys(*reader, (kChunks - 1) * kChunk, tc.nested), 0u);
        ASSERT_FALSE(reader->Rollback());
        reader.reset();
      }
      // With a reader, the pages it held are free only now; one commit more gives them back.
      int keys = kChunks * kChunk;
      for (int small = 0; small < (tc.reader ? 2 : 1); small++, keys++) {
        ASSERT_FALSE(PutSpread(**db, keys, keys + 1, tc.nested));
      }
      Shape s = ShapeOf(**db);
      EXPECT_TRUE(s.problems.empty()) << s.problems.front();
      const uint64_t live = s.hwm - 2 - s.free_ids;
      EXPECT_LE(s.free_ids * 20, s.hwm) << "free ids " << s.free_ids << " of " << s.hwm;
      EXPECT_LE(s.list_pages, 2u);
      EXPECT_LE(s.hwm, live + live / 20 + 8) << "live pages " << live;
      ASSERT_FALSE((*db)->View([&](Tx& tx) -> Error {
        EXPECT_EQ(WrongKeys(tx, keys, tc.nested), 0u);
        return {};
      }));
      ASSERT_FALSE((*db)->Close());
    }
    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value()) << db.error().String();
    ASSERT_FALSE((*db)->View([&](Tx& tx) -> Error {
      EXPECT_EQ(WrongKeys(tx, kChunks * kChunk + (tc.reader ? 2 : 1), tc.nested), 0u);
      return {};
    }));
  }
}

// A compaction that fails, at any write or sync of its own, is rolled back: the commit before
// it, which succeeded, is reported so and stays, the file is sound, and the store goes on.
TEST(Commit, AFailedCompactionLeavesTheCommitBeforeIt) {
  TempDir dir;
  const std::string base = dir.File("base.db"), path = dir.File("fail.db");
  constexpr int kChunk = 5000, kChunks = 10;
  {
    auto db = DB::Open(base);
    ASSERT_TRUE(db.has_value()) << db.error().String();
    for (int c = 0; c + 1 < kChunks; c++) ASSERT_FALSE(Put(**db, c * kChunk, (c + 1) * kChunk));
    ASSERT_FALSE((*db)->Close());
  }
  // The writes and syncs of the last chunk's commit and its compaction.
  int ops[2] = {0, 0};
  {
    std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
    testing::FaultEnv env;
    Options o;
    o.env = &env;
    auto db = DB::Open(path, o);
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE(Put(**db, (kChunks - 1) * kChunk, kChunks * kChunk));
    ops[0] = env.writes;
    ops[1] = env.syncs;
    ASSERT_FALSE((*db)->Close());
  }
  int failed_compactions = 0;
  for (int kind = 0; kind < 2; kind++) {
    for (int n = 1; n <= ops[kind]; n++) {
      // Every sync; of the many page writes some spread over both, and the last ones (the
      // compaction's free list and meta page). The crash test cuts at every step.
      if (kind == 0 && n % 16 != 1 && n + 4 <= ops[0]) continue;
      SCOPED_TRACE(::testing::Message() << (kind == 0 ? "write " : "sync ") << n);
      std::filesystem::copy_file(base, path, std::filesystem::copy_options::overwrite_existing);
      testing::FaultEnv env;
      (kind == 0 ? env.fail_write_in : env.fail_sync_in) = n;
      Options o;
      o.env = &env;
      bool acked = false;
      {
        auto db = DB::Open(path, o);
        ASSERT_TRUE(db.has_value());
        acked = !Put(**db, (kChunks - 1) * kChunk, kChunks * kChunk);
        Shape s = ShapeOf(**db);
        EXPECT_TRUE(s.problems.empty()) << s.problems.front();
        if (acked && s.free_ids * 4 > s.hwm) failed_compactions++;
        ASSERT_FALSE((*db)->Close());
      }
      auto db = DB::Open(path);
      ASSERT_TRUE(db.has_value()) << db.error().String();
      ASSERT_FALSE(Put(**db, 60000, 60001));
      Shape s = ShapeOf(**db);
      EXPECT_TRUE(s.problems.empty()) << s.problems.front();
      ASSERT_FALSE((*db)->View([&](Tx& tx) -> Error {
        auto b = tx.Bucket("b");
        if (!b) return b.error();
        // A commit whose last sync failed may still have reached the disk: whole or not at all.
        int held = 0, earlier = 0;
        for (int i = 0; i < kChunks * kChunk; i++) {
          auto v = (*b)->Get(Key(i));
          if (!v) return v.error();
          const bool ok = v->has_value() && **v == std::string(200, char('a' + i % 26));
          (i < (kChunks - 1) * kChunk ? earlier : held) += ok;
        }
        EXPECT_EQ(earlier, (kChunks - 1) * kChunk);
        EXPECT_TRUE(held == kChunk || (!acked && held == 0)) << held << " of the last chunk";
        return {};
      }));
      ASSERT_FALSE((*db)->Close());
    }
  }
  // Most of the steps above were the compaction's.
  EXPECT_GT(failed_compactions, 0) << ops[0] << " writes, " << ops[1] << " syncs";
}

// With no one else writing, a batched write commits at once rather than after the gathering
// delay. The delay here is far longer than any commit, so the difference shows without timing
// the commit itself.
TEST(Commit, BatchWithOneWriterDoesNotWaitForTheDelay) {
  TempDir dir;
  Options o;
  o.max_batch_delay = std::chrono::seconds(30);
  auto db = DB::Open(dir.File("batch.db"), o);
  ASSERT_TRUE(db.has_value());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) {
    ASSERT_FALSE((*db)->Batch([&](Tx& tx) -> Error {
      auto b = tx.CreateBucketIfNotExists("b");
      if (!b) return b.error();
      return (*b)->Put(Key(i), "v");
    }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace moxel::storage::engine
