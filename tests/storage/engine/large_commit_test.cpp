// Commits larger than the engine keeps in memory: their pages go to the file while they are
// being written. A commit that fails part way leaves the store at its previous state, usable,
// and a sound file; one that succeeds reads back whole after reopening.
#include <gtest/gtest.h>

#include <string>

#include "fault_env.h"
#include "storage/engine/check.h"
#include "storage/engine/db.h"
#include "storage/engine/tx.h"
#include "test_util.h"

namespace moxel::storage::engine {
namespace {

using testing::FaultEnv;
using testing::TempDir;

constexpr int kBig = 40000;  // with 200-byte values: far more than the few MiB held back

std::string Key(int i) { return "key-" + std::to_string(1000000 + i * 7919 % kBig); }

Error PutRange(DB& db, int from, int to) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    for (int i = from; i < to; i++) {
      if (Error err = (*b)->Put(Key(i), std::string(200, char('a' + i % 26)))) return err;
    }
    return {};
  });
}

// Keys of bucket b, and the consistency check's findings.
std::pair<int, std::vector<std::string>> Inspect(DB& db) {
  int keys = 0;
  std::vector<std::string> problems;
  Error err = db.View([&](Tx& tx) -> Error {
    problems = Check(tx);
    auto b = tx.Bucket("b");
    if (!b) return b.error();
    auto c = (*b)->Cursor();
    auto it = c.First();
    for (; it && !it->end(); it = c.Next()) keys++;
    return it ? Error() : it.error();
  });
  EXPECT_FALSE(err) << err.String();
  return {keys, problems};
}

TEST(LargeCommit, FailingPartWayLeavesThePreviousState) {
  TempDir dir;
  std::string path = dir.File("big.db");
  FaultEnv env;
  Options o;
  o.env = &env;
  {
    auto db = DB::Open(path, o);
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE(PutRange(**db, 0, 100));
    // Fails among the writes made while the new pages are still being produced.
    env.fail_write_in = 3;
    Error err = PutRange(**db, 100, kBig);
    ASSERT_TRUE(err) << "the injected write failure was not reached";
    EXPECT_EQ(env.fail_write_in.load(), 0);
    auto [keys, problems] = Inspect(**db);
    EXPECT_EQ(keys, 100);
    EXPECT_TRUE(problems.empty()) << problems.front();
    // Still usable.
    ASSERT_FALSE(PutRange(**db, 100, 200));
    ASSERT_FALSE((*db)->Close());
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  auto [keys, problems] = Inspect(**db);
  EXPECT_EQ(keys, 200);
  EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST(LargeCommit, ReadsBackWhole) {
  TempDir dir;
  std::string path = dir.File("big.db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE(PutRange(**db, 0, kBig));
    // And a second large one that rewrites them all, reusing freed pages.
    ASSERT_FALSE(PutRange(**db, 0, kBig));
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  auto [keys, problems] = Inspect(**db);
  EXPECT_EQ(keys, kBig);
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_FALSE((*db)->View([](Tx& tx) -> Error {
    auto b = tx.Bucket("b");
    if (!b) return b.error();
    for (int i = 0; i < kBig; i += 997) {
      auto v = (*b)->Get(Key(i));
      if (!v) return v.error();
      EXPECT_TRUE(v->has_value() && **v == std::string(200, char('a' + i % 26))) << i;
    }
    return {};
  }));
}

}  // namespace
}  // namespace moxel::storage::engine
