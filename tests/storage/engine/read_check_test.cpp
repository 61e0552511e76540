// Damage that every page still passes on its own, or that only a lookup meets: lookups check the
// pages they pass as scans do, writes find a child's element in its parent by place, and a page
// laid out other than the format lays it out is refused on every path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "damage_fixture.h"
#include "fault_env.h"
#include "storage/engine/check.h"
#include "storage/engine/db.h"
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

// Every other number, so that a separator can move between two keys without naming one.
std::string KeyOf(int i) { return Format("%04d", 2 * i); }
std::string ValueOf(int i) { return std::string(90, 'a') + Format("%04d", i); }

using Layout = testing::DamageLayout;

// Bucket "b": 500 keys in leaves under one branch, written over a few times so that the free
// list holds pages.
Layout Build(const std::string& path) {
  Layout l = testing::BuildDamageFile(path, kKeys, KeyOf, ValueOf, ValueOf);
  EXPECT_GE(l.leaves.size(), 6u);
  EXPECT_GE(l.free_ids.size(), 1u);
  return l;
}

uint8_t* PageAt(std::vector<uint8_t>& f, uint64_t id) { return f.data() + id * kPS; }

// The bytes of element i's key in a page of the file.
uint8_t* KeyAt(std::vector<uint8_t>& f, uint64_t id, size_t i, bool leaf) {
  uint8_t* e = PageAt(f, id) + kPageHeaderSize + i * kElementSize;
  return e + Load32(leaf ? e + 4 : e);
}

// The index of the first key of the leaf in the file.
int FirstIndexOf(std::vector<uint8_t>& f, uint64_t leaf) {
  return std::atoi(std::string(reinterpret_cast<char*>(KeyAt(f, leaf, 0, true)), 4).c_str()) / 2;
}

struct Outcome {
  bool listed = false;  // a forward listing gave every key with its value
  Error list_err;
  std::vector<std::string> problems;  // of the check
};

// Reads everything: a listing, and a lookup of every key. A lookup either fails with "database
// corrupt" or answers what the file holds; absent is right only for the keys in may_miss.
Outcome ReadEverything(DB& db, const std::set<int>& may_miss) {
  Outcome o;
  EXPECT_FALSE(db.View([&](Tx& tx) -> Error {
    o.problems = Check(tx);
    auto b = tx.Bucket("b");
    if (!b) {
      EXPECT_TRUE(Is(b.error(), ErrCorrupt)) << b.error().String();
      o.list_err = b.error();
      return {};
    }
    auto c = (*b)->Cursor();
    std::vector<std::pair<std::string, std::string>> got;
    Result<Item> it = c.First();
    for (; it && !it->end(); it = c.Next()) got.emplace_back(it->key, it->value.value_or("-"));
    if (!it) {
      EXPECT_TRUE(Is(it.error(), ErrCorrupt)) << it.error().String();
      o.list_err = it.error();
    } else {
      EXPECT_EQ(got.size(), size_t(kKeys)) << "a listing lost keys";
      for (size_t i = 0; i < got.size() && i < size_t(kKeys); i++) {
        if (may_miss.contains(static_cast<int>(i))) continue;
        EXPECT_EQ(got[i].first, KeyOf(static_cast<int>(i)));
        EXPECT_EQ(got[i].second, ValueOf(static_cast<int>(i)));
      }
      o.listed = got.size() == size_t(kKeys);
    }
    for (int i = 0; i < kKeys; i++) {
      auto v = (*b)->Get(KeyOf(i));
      if (!v) {
        EXPECT_TRUE(Is(v.error(), ErrCorrupt)) << v.error().String();
        continue;
      }
      if (!v->has_value()) {
        EXPECT_TRUE(may_miss.contains(i)) << "lookup of " << KeyOf(i) << " answered absent";
        continue;
      }
      EXPECT_EQ(std::string(**v), ValueOf(i)) << "lookup of " << KeyOf(i);
    }
    return {};
  }));
  return o;
}

struct Case {
  const char* name;
  // Changes the file; returns the index of a key in the damaged range, which writes aim at.
  std::function<int(std::vector<uint8_t>&, const Layout&)> damage;
  bool damaged;  // false: the change leaves a sound file that must stay usable
  std::set<int> may_miss = {};
};

void Expect(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir dir;
  const std::string path = dir.File("db");
  const Layout l = Build(path);
  std::vector<uint8_t> f = ReadAll(path);
  const int target = c.damage(f, l);
  WriteAll(path, f);

  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  Outcome o = ReadEverything(**db, c.may_miss);
  if (c.damaged) {
    EXPECT_FALSE(o.listed) << "a listing of damage succeeded";
    EXPECT_FALSE(o.problems.empty()) << "the check passed damage";
  } else {
    EXPECT_TRUE(o.listed) << o.list_err.String();
    EXPECT_TRUE(o.problems.empty()) << o.problems.front();
  }
  // A put beside the damaged key and a delete of it.
  Error err = (*db)->Update([&](Tx& tx) -> Error {
    auto b = tx.Bucket("b");
    if (!b) return b.error();
    if (Error e = (*b)->Put(Format("%04d", 2 * target + 1), "new")) return e;
    return (*b)->Delete(KeyOf(target));
  });
  if (c.damaged) {
    EXPECT_TRUE(Is(err, ErrCorrupt)) << "writing: " << err.String();
    EXPECT_FALSE((*db)->Close());
    EXPECT_EQ(ReadAll(path), f) << "a refused write changed the file";
    return;
  }
  ASSERT_FALSE(err) << err.String();
  // The write is whole and spread nothing: the file passes its check, and holds exactly the
  // keys it should, also after later writes reused the pages it freed.
  for (int round = 0; round < 3; round++) {
    ASSERT_FALSE((*db)->Update([&](Tx& tx) -> Error {
      auto b = tx.Bucket("b");
      if (!b) return b.error();
      for (int i = round; i < kKeys; i += 5) {
        if (i == target) continue;
        if (Error e = (*b)->Put(KeyOf(i), ValueOf(i))) return e;
      }
      return {};
    }));
  }
  EXPECT_FALSE((*db)->View([&](Tx& tx) -> Error {
    std::vector<std::string> problems = Check(tx);
    EXPECT_TRUE(problems.empty()) << problems.front();
    auto b = tx.Bucket("b");
    if (!b) return b.error();
    for (int i = 0; i < kKeys; i++) {
      auto v = (*b)->Get(KeyOf(i));
      if (!v) return v.error();
      EXPECT_EQ(v->has_value(), i != target) << KeyOf(i);
    }
    auto v = (*b)->Get(Format("%04d", 2 * target + 1));
    if (!v) return v.error();
    EXPECT_EQ(v->value_or(""), "new");
    return {};
  }));
  EXPECT_FALSE((*db)->Close());
}

TEST(ReadCheck, DamageOnTheWayOfALookupOrAWrite) {
  const Case cases[] = {
      {"separator lowered below its child's first key",
       [](auto& f, const Layout& l) {
         // "0246" -> "0245": still above every key of the child before.
         KeyAt(f, l.branch, 2, false)[3]--;
         return FirstIndexOf(f, l.leaves[2]);
       },
       false},
      {"separator raised above its child's first key",
       [](auto& f, const Layout& l) {
         KeyAt(f, l.branch, 2, false)[3]++;
         return FirstIndexOf(f, l.leaves[2]) + 1;
       },
       true,
       // The branch sends the child's first key to the child before, which does not hold it.
       {}},
      {"separator byte set to 0xff",
       [](auto& f, const Layout& l) {
         KeyAt(f, l.branch, 2, false)[0] = 0xff;
         return FirstIndexOf(f, l.leaves[2]) + 1;
       },
       true},
      {"two children swapped",
       [](auto& f, const Layout& l) {
         uint8_t* e = PageAt(f, l.branch) + kPageHeaderSize;
         Store64(e + 1 * kElementSize + 8, l.leaves[2]);
         Store64(e + 2 * kElementSize + 8, l.leaves[1]);
         return FirstIndexOf(f, l.leaves[1]) + 1;
       },
       true},
      {"leaf element count lowered",
       [](auto& f, const Layout& l) {
         uint8_t* p = PageAt(f, l.leaves[3]);
         Store16(p + 10, static_cast<uint16_t>(Load16(p + 10) - 1));
         return FirstIndexOf(f, l.leaves[3]) + 1;
       },
       true},
      {"leaf element count 0 below a branch",
       [](auto& f, const Layout& l) {
         const int first = FirstIndexOf(f, l.leaves[3]);
         Store16(PageAt(f, l.leaves[3]) + 10, 0);
         return first + 1;
       },
       true},
      {"element offset moved by one byte",
       [](auto& f, const Layout& l) {
         uint8_t* e = PageAt(f, l.leaves[4]) + kPageHeaderSize + 5 * kElementSize;
         Store32(e + 4, Load32(e + 4) + 1);
         return FirstIndexOf(f, l.leaves[4]) + 5;
       },
       true},
      // Keys must increase strictly: an equal pair answers a lookup from either element.
      {"two equal keys in a row in a leaf",
       [](auto& f, const Layout& l) {
         std::copy_n(KeyAt(f, l.leaves[4], 5, true), 4, KeyAt(f, l.leaves[4], 6, true));
         return FirstIndexOf(f, l.leaves[4]) + 6;
       },
       true},
      {"two equal separators in a row in a branch",
       [](auto& f, const Layout& l) {
         std::copy_n(KeyAt(f, l.branch, 3, false), 4, KeyAt(f, l.branch, 4, false));
         return FirstIndexOf(f, l.leaves[4]) + 1;
       },
       true},
      {"bucket root is a free page",
       [](auto& f, const Layout& l) {
         uint8_t* e = PageAt(f, l.top) + kPageHeaderSize;
         Store64(e + Load32(e + 4) + Load32(e + 8), l.free_ids[0]);
         return 10;
       },
       true},
  };
  for (const Case& c : cases) {
    // A raised separator hides the child's first key from lookups: the branch itself says it
    // is not there. Which key that is depends on the file, so it is worked out here.
    Case copy = c;
    if (std::string(c.name) == "separator raised above its child's first key") {
      TempDir dir;
      Layout l = Build(dir.File("db"));
      std::vector<uint8_t> f = ReadAll(dir.File("db"));
      copy.may_miss = {FirstIndexOf(f, l.leaves[2])};
    }
    Expect(copy);
  }
}

// The check's report stays readable: keys of any bytes are escaped, and a page whose every key
// is off gives a few lines, not one per key.
TEST(ReadCheck, CheckReportsAFewEscapedLinesPerPage) {
  TempDir dir;
  const std::string path = dir.File("db");
  const Layout l = Build(path);
  std::vector<uint8_t> f = ReadAll(path);
  KeyAt(f, l.leaves[1], 3, true)[0] = 0xff;
  uint8_t* e = PageAt(f, l.branch) + kPageHeaderSize;
  Store64(e + 3 * kElementSize + 8, l.leaves[4]);
  Store64(e + 4 * kElementSize + 8, l.leaves[3]);
  WriteAll(path, f);
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  std::vector<std::string> problems;
  ASSERT_FALSE((*db)->View([&](Tx& tx) {
    problems = Check(tx);
    return Error();
  }));
  EXPECT_FALSE((*db)->Close());
  ASSERT_FALSE(problems.empty());
  bool escaped = false;
  for (const std::string& p : problems) {
    for (unsigned char c : p) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "unescaped byte in " << p;
    escaped = escaped || p.find("\\xff") != std::string::npos;
  }
  EXPECT_TRUE(escaped) << ::testing::PrintToString(problems);
  for (uint64_t leaf : {l.leaves[3], l.leaves[4]}) {
    const std::string page = Format("page %d:", leaf);
    size_t lines = 0;
    for (const std::string& p : problems) lines += p.find(page) != std::string::npos ? 1 : 0;
    EXPECT_GE(lines, 1u) << page;
    EXPECT_LE(lines, 4u) << page;
  }
}

// A write that fails leaves the file as long as it was: refused on damage before it allocates, or
// failing in its commit after it had to grow the file. The file is 40 KiB, between two mapping
// sizes, as another writer of the format may leave it.
TEST(RefusedWrite, LeavesTheFileSizeAsItWas) {
  struct SizeCase {
    const char* name;
    bool damage_free_list;  // else the commit's first sync fails
  };
  for (const SizeCase& c : {SizeCase{"free list names a live page", true},
                            SizeCase{"commit fails after growing the file", false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("db");
    uint64_t live = 0, freelist = 0;
    {
      auto db = DB::Open(path);
      ASSERT_TRUE(db.has_value());
      ASSERT_FALSE((*db)->Update([](Tx& tx) -> Error {
        auto b = tx.CreateBucket("b");
        if (!b) return b.error();
        return (*b)->Put("k", "v");
      }));
      ASSERT_FALSE((*db)->View([&](Tx& tx) -> Error {
        EXPECT_LE(tx.meta().hwm, 10u);
        live = tx.meta().root;
        freelist = tx.meta().freelist;
        return {};
      }));
      ASSERT_FALSE((*db)->Close());
    }
    std::vector<uint8_t> f = ReadAll(path);
    f.resize(40 << 10);
    if (c.damage_free_list) {
      uint8_t* p = PageAt(f, freelist);
      const uint16_t n = Load16(p + 10);
      // The root leaf is the lowest live page but the metas; listed first, it keeps the order.
      std::copy_backward(p + kPageHeaderSize, p + kPageHeaderSize + 8 * n,
                         p + kPageHeaderSize + 8 * (n + 1));
      Store64(p + kPageHeaderSize, live);
      Store16(p + 10, static_cast<uint16_t>(n + 1));
    }
    WriteAll(path, f);
    testing::FaultEnv env;
    Options o;
    o.env = &env;
    auto db = DB::Open(path, o);
    ASSERT_TRUE(db.has_value()) << db.error().String();
    if (!c.damage_free_list) env.fail_sync_in = 1;
    // Large enough to need pages past the end of the file.
    Error err = (*db)->Update(
        [](Tx& tx) { return (*tx.Bucket("b"))->Put("big", std::string(60000, 'x')); });
    EXPECT_TRUE(err) << "the write succeeded";
    EXPECT_EQ(std::filesystem::file_size(path), uint64_t(40 << 10));
    EXPECT_FALSE((*db)->Close());
    EXPECT_EQ(std::filesystem::file_size(path), uint64_t(40 << 10));
  }
}

// A commit that grew the file and failed only in synchronising its meta page may have reached
// the disk whole: its pages stay, and the file opens at one state or the other.
TEST(RefusedWrite, AFailedMetaSyncKeepsThePagesItNeeds) {
  TempDir dir;
  const std::string path = dir.File("db");
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE((*db)->Update([](Tx& tx) { return ErrOf(tx.CreateBucket("b")); }));
    ASSERT_FALSE((*db)->Close());
  }
  testing::FaultEnv env;
  Options o;
  o.env = &env;
  {
    auto db = DB::Open(path, o);
    ASSERT_TRUE(db.has_value()) << db.error().String();
    // The growth, the pages, then the meta page.
    env.fail_sync_in = 3;
    Error err = (*db)->Update(
        [](Tx& tx) { return (*tx.Bucket("b"))->Put("big", std::string(60000, 'x')); });
    EXPECT_TRUE(err) << "the write succeeded";
    (void)(*db)->Close();
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value()) << db.error().String();
  EXPECT_FALSE((*db)->View([](Tx& tx) -> Error {
    std::vector<std::string> problems = Check(tx);
    EXPECT_TRUE(problems.empty()) << problems.front();
    auto v = (*tx.Bucket("b"))->Get("big");
    if (!v) return v.error();
    EXPECT_EQ(v->value_or(""), std::string(60000, 'x'));
    return {};
  }));
  EXPECT_FALSE((*db)->Close());
}

// Buckets nested 64 deep, the deepest in pages of its own under a branch: the file reads,
// passes its check and takes writes; a 65th level is refused with an error of its own, before
// anything changes.
TEST(Nesting, SixtyFourLevelsAreWritable) {
  constexpr int kLevels = 64;
  TempDir dir;
  const std::string path = dir.File("db");
  auto deepest = [](Tx& tx) -> Result<Bucket*> {
    auto b = tx.Bucket("n1");
    for (int i = 2; b && i <= kLevels; i++) b = (*b)->NestedBucket(Format("n%d", i));
    return b;
  };
  {
    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE((*db)->Update([](Tx& tx) -> Error {
      auto b = tx.CreateBucket("n1");
      for (int i = 2; b && i <= kLevels; i++) b = (*b)->CreateBucket(Format("n%d", i));
      if (!b) return b.error();
      for (int i = 0; i < 300; i++) {
        if (Error err = (*b)->Put(KeyOf(i), ValueOf(i))) return err;
      }
      return {};
    }));
    ASSERT_FALSE((*db)->Close());
  }
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value());
  Error err = (*db)->Update([&](Tx& tx) -> Error {
    auto b = deepest(tx);
    if (!b) return b.error();
    EXPECT_NE((*b)->RootPage(), 0u);
    return (*b)->Put("more", "value");
  });
  EXPECT_FALSE(err) << err.String();
  EXPECT_FALSE((*db)->View([&](Tx& tx) -> Error {
    std::vector<std::string> problems = Check(tx);
    EXPECT_TRUE(problems.empty()) << problems.front();
    auto b = deepest(tx);
    if (!b) return b.error();
    auto v = (*b)->Get(KeyOf(299));
    if (!v) return v.error();
    EXPECT_EQ(v->value_or(""), ValueOf(299));
    return {};
  }));
  const std::vector<uint8_t> before = ReadAll(path);
  err = (*db)->Update([&](Tx& tx) -> Error {
    auto b = deepest(tx);
    if (!b) return b.error();
    return ErrOf((*b)->CreateBucket("n65"));
  });
  EXPECT_TRUE(Is(err, ErrNestingTooDeep)) << err.String();
  EXPECT_FALSE(Is(err, ErrCorrupt)) << err.String();
  EXPECT_FALSE((*db)->Close());
  EXPECT_EQ(ReadAll(path), before);
}

// Random changes of single bytes in the pages of a bucket's tree: no lookup or listing answers
// wrongly with success, and no write on the result spreads damage. 150 files from a fixed seed;
// with MOXEL_DAMAGE_SECONDS set (scripts/fuzz.sh store_damage), files from a fresh seed for that
// long.
TEST(ReadCheck, RandomDamageNeverAnswersWrongly) {
  const char* env_secs = std::getenv("MOXEL_DAMAGE_SECONDS");
  const auto budget = std::chrono::seconds(env_secs != nullptr ? std::atoi(env_secs) : 0);
  const uint64_t seed = env_secs != nullptr ? std::random_device{}() : 20270102;
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  const auto start = std::chrono::steady_clock::now();
  TempDir dir;
  const std::string path = dir.File("db");
  const Layout l = Build(path);
  const std::vector<uint8_t> healthy = ReadAll(path);
  std::vector<uint64_t> pages = l.leaves;
  pages.push_back(l.branch);
  std::mt19937_64 rng(seed);
  int round = 0;
  for (; round < 150 || std::chrono::steady_clock::now() - start < budget; round++) {
    std::vector<uint8_t> f = healthy;
    const uint64_t id = pages[rng() % pages.size()];
    const bool leaf = id != l.branch;
    PageView p{PageAt(f, id)};
    const size_t count = p.count();
    const uint64_t used = p.elem_end(count - 1, leaf);
    const uint64_t off = rng() % used;
    uint8_t byte = static_cast<uint8_t>(rng());
    if (byte == f[id * kPS + off]) byte ^= 0x5a;
    // A changed byte of a leaf key makes it another key: the original is then rightly absent.
    std::set<int> may_miss;
    bool in_value = false;  // no check can tell a changed value byte
    if (leaf) {
      for (size_t i = 0; i < count; i++) {
        const uint64_t start = kPageHeaderSize + i * kElementSize + Load32(p.elem(i) + 4);
        const uint64_t ksize = Load32(p.elem(i) + 8);
        if (off >= start && off < start + ksize) {
          may_miss.insert(std::atoi(std::string(p.leaf_key(i)).c_str()) / 2);
        }
        if (off >= start + ksize && off < start + ksize + Load32(p.elem(i) + 12)) in_value = true;
        // Nor the sizes of the last element, whose data nothing follows.
        const uint64_t sizes = kPageHeaderSize + i * kElementSize + 8;
        if (i + 1 == count && off >= sizes && off < sizes + 8) in_value = true;
        // Flags made exactly the nested-bucket flag: the key names a bucket now, with no value.
        const uint64_t flags = kPageHeaderSize + i * kElementSize;
        if (off >= flags && off < flags + 4) {
          uint8_t changed[4];
          std::copy(p.elem(i), p.elem(i) + 4, changed);
          changed[off - flags] = byte;
          if (Load32(changed) == kBucketLeafFlag) {
            may_miss.insert(std::atoi(std::string(p.leaf_key(i)).c_str()) / 2);
          }
        }
      }
    }
    if (in_value) continue;
    f[id * kPS + off] = byte;
    SCOPED_TRACE(::testing::Message() << "round " << round << ": page " << id << " byte " << off
                                      << " set to " << int(byte));
    WriteAll(path, f);
    auto db = DB::Open(path);
    ASSERT_TRUE(db.has_value()) << db.error().String();
    // A changed key or value byte is not damage any check can see; every other change is.
    Outcome o;
    {
      ::testing::ScopedTrace t(__FILE__, __LINE__, "reading");
      o = ReadEverything(**db, may_miss);
    }
    if (o.listed || !may_miss.empty()) {
      (void)(*db)->Close();
      continue;
    }
    // The listing failed or gave a changed value: a write either refuses or spreads nothing.
    const size_t before = o.problems.size();
    Error err = (*db)->Update([&](Tx& tx) -> Error {
      auto b = tx.Bucket("b");
      if (!b) return b.error();
      for (int i = 0; i < kKeys; i += 9) {
        if (Error e = (*b)->Put(Format("%04d", 2 * i + 1), "new")) return e;
      }
      return {};
    });
    if (err) {
      EXPECT_TRUE(Is(err, ErrCorrupt)) << err.String();
      EXPECT_FALSE((*db)->Close());
      EXPECT_EQ(ReadAll(path), f) << "a refused write changed the file";
      continue;
    }
    EXPECT_FALSE((*db)->View([&](Tx& tx) -> Error {
      std::vector<std::string> problems = Check(tx);
      EXPECT_LE(problems.size(), before) << problems.front();
      return {};
    }));
    EXPECT_FALSE((*db)->Close());
    if (::testing::Test::HasFailure()) break;
  }
  if (env_secs != nullptr) std::printf("%d damaged files\n", round);
}

}  // namespace
}  // namespace moxel::storage::engine
