// The file as bytes: the layout of a new file, the choice of meta page, the free-list forms and
// files written by an independent writer.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "storage/engine/check.h"
#include "storage/engine/db.h"
#include "storage/engine/internal/freelist.h"
#include "storage/engine/internal/meta.h"
#include "storage/engine/internal/page.h"
#include "storage/engine/tx.h"
#include "test_util.h"

namespace moxel::storage::engine {
namespace {

using testing::ErrOf;
using testing::FixturePath;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Checks the storage engine's file format from both sides: some tests read bytes the engine wrote
// at fixed offsets, others alter or supply bytes and see how the engine opens them. OpenWithBucket
// makes the small file for the byte tests and closes the store before ReadAll takes the file, so
// the bytes are a finished state. The larger tests fill a store, close it, reopen it and walk its
// pages and cursors, with Check judging the whole structure.
constexpr uint32_t kPS = 4096;

// Despite the name, a failed open does not end the test: it is recorded with the error's text and
// null comes back, so callers must test the pointer before using it.
std::unique_ptr<DB> OpenOrDie(const std::string& path, Options o = {}) {
  auto db = DB::Open(path, o);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().String());
  return db ? std::move(*db) : nullptr;
}

// Opens path and creates the "revocations" bucket, as the file store backend does.
void OpenWithBucket(const std::string& path) {
  auto db = OpenOrDie(path);
  ASSERT_NE(db, nullptr);
  Error err = db->Update([](Tx& tx) { return ErrOf(tx.CreateBucketIfNotExists("revocations")); });
  ASSERT_FALSE(err) << err.String();
  ASSERT_FALSE(db->Close());
}

// The last three count in pages; hwm is the first page number not yet used, so 6 means that pages
// 0 to 5 are taken.
struct MetaWant {
  uint64_t txid, root, freelist, hwm;
};

// The two slots take turns: even txids go to slot 0, odd ones to slot 1. The stored checksum must
// equal the one recomputed from the decoded fields.
void ExpectMeta(const std::vector<uint8_t>& file, int slot, MetaWant want) {
  const uint8_t* page = file.data() + slot * kPS;
  PageView h{page};
  EXPECT_EQ(h.id(), uint64_t(slot));
  EXPECT_EQ(h.flags(), kMetaPage);
  EXPECT_EQ(h.count(), 0);
  EXPECT_EQ(h.overflow(), 0u);
  Meta m = Meta::Decode(page);
  EXPECT_EQ(m.magic, kMagic);
  EXPECT_EQ(m.version, 2u);
  EXPECT_EQ(m.page_size, kPS);
  EXPECT_EQ(m.flags, 0u);
  EXPECT_EQ(m.txid, want.txid);
  EXPECT_EQ(m.root, want.root);
  EXPECT_EQ(m.sequence, 0u);
  EXPECT_EQ(m.freelist, want.freelist);
  EXPECT_EQ(m.hwm, want.hwm);
  EXPECT_EQ(m.checksum, m.Sum());
  EXPECT_NE(m.checksum, 0u);
  // The 8-byte checksum at offset 72 is the last field, so byte 80 is the first that must be zero.
  for (uint32_t i = 80; i < kPS; i++) ASSERT_EQ(page[i], 0) << "meta page tail byte " << i;
}

TEST(Format, NewFileWithBucket) {
  TempDir dir;
  std::string path = dir.File("revocations.db");
  OpenWithBucket(path);
  std::vector<uint8_t> f = ReadAll(path);
  ASSERT_EQ(f.size(), 32768u);
  // Creating the store is transaction 1, with its free list on page 2 and its root on page 3.
  // Adding the bucket is transaction 2, which writes to pages 4 and 5 instead of over the old
  // ones, so slot 1 still describes a usable older state.
  ExpectMeta(f, 0, {2, 4, 5, 6});
  ExpectMeta(f, 1, {1, 3, 2, 4});

  const uint8_t* leaf = f.data() + 4 * kPS;
  PageView p{leaf};
  EXPECT_EQ(p.id(), 4u);
  EXPECT_EQ(p.flags(), kLeafPage);
  ASSERT_EQ(p.count(), 1);
  EXPECT_EQ(p.overflow(), 0u);
  // The element header follows the 16-byte page header. Its pos counts from the element itself, so
  // the key lies at 16 + 16 = 32 and the value at 32 + 11 = 43, ending before 43 + 32 = 75.
  EXPECT_EQ(Load32(leaf + 16), kBucketLeafFlag);
  EXPECT_EQ(Load32(leaf + 20), 16u);  // pos
  EXPECT_EQ(Load32(leaf + 24), 11u);  // key size
  EXPECT_EQ(Load32(leaf + 28), 32u);  // value size
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(leaf + 32), 11), "revocations");
  const std::vector<uint8_t> value(leaf + 43, leaf + 75);
  std::vector<uint8_t> want(32, 0);
  want[16 + 8] = 0x02;  // inline page header: id 0, flags leaf, count 0, overflow 0
  EXPECT_EQ(value, want);

  const uint8_t* fl = f.data() + 5 * kPS;
  EXPECT_EQ(PageView{fl}.id(), 5u);
  EXPECT_EQ(PageView{fl}.flags(), kFreelistPage);
  ASSERT_EQ(PageView{fl}.count(), 2);
  EXPECT_EQ(Load64(fl + 16), 2u);
  EXPECT_EQ(Load64(fl + 24), 3u);

  // The lock file is gone after closing.
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

TEST(Format, ReopeningCommitsIntoTheOtherMeta) {
  TempDir dir;
  std::string path = dir.File("revocations.db");
  OpenWithBucket(path);
  OpenWithBucket(path);
  std::vector<uint8_t> f = ReadAll(path);
  ASSERT_EQ(f.size(), 32768u);
  ExpectMeta(f, 0, {2, 4, 5, 6});
  // Pages 2 and 3 became free at the start of transaction 3; its free list takes page 2.
  ExpectMeta(f, 1, {3, 4, 2, 6});
  // Page 5, the free list of transaction 2, is free by transaction 4 and the last page in use:
  // it leaves the file, and page 3 takes the new free list.
  OpenWithBucket(path);
  ExpectMeta(ReadAll(path), 0, {4, 4, 3, 5});
}

// Damage to the meta pages, and the state the file then opens at (or its error).
TEST(Format, MetaChoice) {
  // Page 0 holds transaction 2 and page 1 transaction 1, so damage to page 0 loses the bucket,
  // while damage to page 1 leaves the newest state in place.
  struct Case {
    const char* name;
    int corrupt_offset0;  // byte of page 0 to flip, or -1
    int corrupt_offset1;  // byte of page 1 to flip, or -1
    const char* error;    // empty: opens
    uint64_t want_txid;
    const char* check;  // what the check reports about the damaged page
  };
  // Offsets 16, 20 and 72 hold the magic, the version and the checksum. When both pages are bad,
  // page 0's error is the one returned, as the two mirrored cases show.
  const Case cases[] = {
      {"torn newer meta", 72, -1, "", 1,
       "meta page 0: checksum error; the store opens at the older state of transaction 1"},
      {"torn older meta", -1, 72, "", 2,
       "meta page 1: checksum error; the store opens at the newest state of transaction 2"},
      {"newer with bad magic", 16, -1, "", 1,
       "meta page 0: invalid database; the store opens at the older state of transaction 1"},
      {"both bad: checksum first", 72, 16, "checksum error", 0, ""},
      {"both bad: magic first", 16, 72, "invalid database", 0, ""},
      {"both bad: version first", 20, 20, "version mismatch", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("db");
    OpenWithBucket(path);
    std::vector<uint8_t> f = ReadAll(path);
    if (c.corrupt_offset0 >= 0) f[c.corrupt_offset0] ^= 0x40;
    if (c.corrupt_offset1 >= 0) f[kPS + c.corrupt_offset1] ^= 0x40;
    WriteAll(path, f);
    auto db = DB::Open(path);
    if (*c.error != 0) {
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().String(), c.error);
      EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
      EXPECT_EQ(ReadAll(path), f);
      continue;
    }
    ASSERT_TRUE(db.has_value()) << db.error().String();
    Error err = (*db)->View([&](Tx& tx) {
      EXPECT_EQ(tx.ID(), c.want_txid);
      EXPECT_EQ(tx.Bucket("revocations").has_value(), c.want_txid == 2);
      EXPECT_EQ(Check(tx), std::vector<std::string>{c.check});
      return Error();
    });
    EXPECT_FALSE(err);
  }
}

// A file that is not a store is refused as it stands: opening it for writing does not first
// extend it to the mapped size.
TEST(Format, NonStoreFileIsLeftAsItIs) {
  TempDir dir;
  std::string path = dir.File("notes.txt");
  // 10500 bytes is more than two pages of 4096, so the file gets past the size test and is refused
  // for its content. It is also no multiple of the page size, so rounding it up would show in the
  // comparison.
  std::vector<uint8_t> text(10500);
  for (size_t i = 0; i < text.size(); i++) text[i] = static_cast<uint8_t>("notes\n"[i % 6]);
  WriteAll(path, text);
  auto db = DB::Open(path);
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().String(), "invalid database");
  EXPECT_EQ(ReadAll(path), text);
}

TEST(Format, ZeroChecksumIsAccepted) {
  TempDir dir;
  std::string path = dir.File("db");
  OpenWithBucket(path);
  std::vector<uint8_t> f = ReadAll(path);
  // Offset 72 of page 0 is the checksum of the newer meta. Were zero taken as a mismatch, the
  // store would open at transaction 1 and both the ID and the bucket lookup would fail.
  Store64(f.data() + 72, 0);
  WriteAll(path, f);
  auto db = OpenOrDie(path);
  ASSERT_NE(db, nullptr);
  EXPECT_FALSE(db->View([](Tx& tx) {
    EXPECT_EQ(tx.ID(), 2u);
    return ErrOf(tx.Bucket("revocations"));
  }));
}

TEST(Format, ShortFilesFail) {
  for (size_t size : {size_t(1), size_t(100), size_t(4096), size_t(8191)}) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string path = dir.File("db");
    WriteAll(path, std::vector<uint8_t>(size, 0));
    // The writable open goes first: if it grew the file before refusing it, the read-only open
    // would no longer find it too small.
    for (bool ro : {false, true}) {
      Options o;
      o.read_only = ro;
      auto db = DB::Open(path, o);
      ASSERT_FALSE(db.has_value());
      EXPECT_EQ(db.error().String(), "file size too small");
    }
  }
}

TEST(Format, FreeListOfSeventyThousandIds) {
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 70000; i++) ids.push_back(10 + 2 * i);
  Freelist fl;
  fl.Load(ids);
  // The list takes one word more than it has ids, for the real count: 16 + 8 * 70001 = 560024
  // bytes.
  ASSERT_EQ(fl.PageFormSize(), 16u + 8 * 70001);
  std::vector<uint8_t> page((fl.PageFormSize() / kPS + 1) * kPS);
  fl.WritePage(page.data(), 7);
  // The header's count has 16 bits. 0xFFFF says that the first 8-byte word holds the number and
  // the ids start after it, at 24.
  EXPECT_EQ(PageView{page.data()}.count(), 0xFFFF);
  EXPECT_EQ(Load64(page.data() + 16), 70000u);
  EXPECT_EQ(Load64(page.data() + 24), 10u);
  auto back = ReadFreelistPage(page.data(), page.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ids);
  // A count word promising more ids than the page holds is damage, not a crash.
  Store64(page.data() + 16, 1ull << 40);
  EXPECT_FALSE(ReadFreelistPage(page.data(), page.size()).has_value());
}

TEST(Format, FreeListOfSeventyThousandIdsThroughAFile) {
  // 70000 free pages: fill a bucket with large values in one transaction, then delete them.
  // Small pages keep the file small. A reader holds the filled state meanwhile, so that the
  // freed pages stay in the list instead of being compacted away and cut from the end.
  TempDir dir;
  std::string path = dir.File("db");
  Options small;
  small.page_size = 512;
  small.initial_mmap_size = 256 << 20;  // no remap, which would wait for the reader
  {
    auto db = OpenOrDie(path, small);
    ASSERT_NE(db, nullptr);
    const std::string big(8 * 512, 'x');  // two to a leaf of 17 pages
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucket("b");
      if (!b) return b.error();
      for (int i = 0; i < 8400; i++) {
        if (Error err = (*b)->Put(Format("%06d", i), big)) return err;
      }
      return {};
    }));
    auto reader = db->Begin(false);
    ASSERT_TRUE(reader.has_value());
    ASSERT_FALSE(db->Update([](Tx& tx) { return tx.DeleteBucket("b"); }));
    ASSERT_FALSE(db->Update([](Tx&) { return Error(); }));
    ASSERT_FALSE((*reader)->Rollback());
    ASSERT_FALSE(db->Close());
  }
  auto db = OpenOrDie(path);
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->View([&](Tx& tx) {
    auto p = tx.Page(tx.meta().freelist);
    EXPECT_TRUE(p.has_value());
    EXPECT_EQ(p->count(), 0xFFFF);
    EXPECT_GE(Load64(p->p + 16), 70000u);
    EXPECT_EQ(Check(tx), std::vector<std::string>{});
    return Error();
  }));
}

TEST(Format, FiveHundredKeysSpreadOverLeavesUnderABranch) {
  TempDir dir;
  std::string path = dir.File("db");
  // 7919 and 500 share no factor, so this yields each number from 0 to 499 once, out of order: 0,
  // 419, 338 and so on. Zero padding makes byte order match numeric order, which the cursor check
  // below relies on.
  auto key = [](int i) { return Format("%032d", i * 7919 % 500); };
  {
    auto db = OpenOrDie(path);
    ASSERT_NE(db, nullptr);
    ASSERT_FALSE(db->Update([&](Tx& tx) -> Error {
      auto b = tx.CreateBucket("revocations");
      if (!b) return b.error();
      for (int i = 0; i < 500; i++) {
        if (Error err = (*b)->Put(key(i), std::string(200, char('a' + i % 26)))) return err;
      }
      return {};
    }));
    ASSERT_FALSE(db->Close());
  }
  auto db = OpenOrDie(path);
  ASSERT_NE(db, nullptr);
  ASSERT_FALSE(db->View([&](Tx& tx) -> Error {
    auto b = tx.Bucket("revocations");
    if (!b) return b.error();
    auto root = tx.Page((*b)->RootPage());
    EXPECT_TRUE(root.has_value());
    EXPECT_EQ(root->flags(), kBranchPage);
    // An item takes 16 + 32 + 200 = 248 bytes, so a leaf of one page holds at most 16 and 500
    // items need 32 leaves or more.
    EXPECT_GT(root->count(), 2);
    for (int i = 0; i < root->count(); i++) {
      auto leaf = tx.Page(root->branch_pgid(i));
      EXPECT_TRUE(leaf.has_value());
      EXPECT_EQ(leaf->flags(), kLeafPage);
      // A branch entry repeats the first key of its child, which lets a search choose the leaf
      // without reading it.
      EXPECT_EQ(leaf->leaf_key(0), root->branch_key(i));
    }
    auto c = (*b)->Cursor();
    int n = 0;
    for (auto it = c.First(); it && !it->end(); it = c.Next(), n++) {
      EXPECT_EQ(it->key, Format("%032d", n));
      EXPECT_EQ(it->value->size(), 200u);
    }
    EXPECT_EQ(n, 500);
    EXPECT_EQ(Check(tx), std::vector<std::string>{});
    return {};
  }));
}

// Items must be listed in key order, because ExpectItems matches them with the cursor by position.
struct FixtureCase {
  const char* file;
  uint32_t page_size;
  std::vector<std::pair<std::string, std::string>> items;
};

std::vector<FixtureCase> Fixtures() {
  std::vector<FixtureCase> out;
  out.push_back({"empty-bucket.db", 4096, {}});
  FixtureCase inl{"inline-20.db", 4096, {}};
  for (int i = 1; i <= 20; i++)
    inl.items.emplace_back(Format("key%02d", i), Format("value%02d", i));
  out.push_back(inl);
  FixtureCase br{"branches-3000.db", 4096, {}};
  for (int i = 1; i <= 3000; i++) br.items.emplace_back(Format("k%04d", i), Format("v%0150d", i));
  out.push_back(br);
  out.push_back({"pagesize-8192.db", 8192, {{"alpha", "1"}, {"beta", "22"}, {"gamma", "333"}}});
  return out;
}

void ExpectItems(DB& db, const FixtureCase& fc) {
  ASSERT_FALSE(db.View([&](Tx& tx) -> Error {
    EXPECT_EQ(Check(tx), std::vector<std::string>{});
    auto b = tx.Bucket("revocations");
    if (!b) return b.error();
    auto c = (*b)->Cursor();
    size_t i = 0;
    for (auto it = c.First(); it && !it->end(); it = c.Next(), i++) {
      EXPECT_LT(i, fc.items.size());
      // EXPECT_LT records a surplus item but goes on, so this break is what keeps the index inside
      // items.
      if (i >= fc.items.size()) break;
      EXPECT_EQ(it->key, fc.items[i].first);
      EXPECT_EQ(it->value, fc.items[i].second);
    }
    EXPECT_EQ(i, fc.items.size());
    // Backwards too, and by lookup.
    i = fc.items.size();
    for (auto it = c.Last(); it && !it->end(); it = c.Prev()) {
      EXPECT_EQ(it->key, fc.items[--i].first);
    }
    EXPECT_EQ(i, 0u);
    for (const auto& [k, v] : fc.items) {
      auto got = (*b)->Get(k);
      EXPECT_TRUE(got.has_value() && got->has_value() && **got == v) << k;
    }
    return {};
  }));
}

TEST(Format, IndependentWriterFiles) {
  for (const FixtureCase& fc : Fixtures()) {
    SCOPED_TRACE(fc.file);
    TempDir dir;
    std::string path = dir.File(fc.file);
    // The test writes to the file later, so it works on a copy. The copy can inherit read-only
    // permissions, hence the added write bit.
    std::filesystem::copy_file(FixturePath(fc.file), path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    {
      Options ro;
      ro.read_only = true;
      auto db = OpenOrDie(path, ro);
      ASSERT_NE(db, nullptr);
      EXPECT_EQ(db->PageSize(), fc.page_size);
      ExpectItems(*db, fc);
    }
    EXPECT_EQ(ReadAll(path), ReadAll(FixturePath(fc.file))) << "a read-only open changed the file";
    // Writable: the backend's opening transaction, one more put, and all still there.
    {
      auto db = OpenOrDie(path);
      ASSERT_NE(db, nullptr);
      ASSERT_FALSE(db->Update([](Tx& tx) -> Error {
        auto b = tx.CreateBucketIfNotExists("revocations");
        if (!b) return b.error();
        return (*b)->Put("zzz", "last");
      }));
      FixtureCase more = fc;
      // zzz sorts after every fixture key, so appending it keeps the items in cursor order.
      more.items.emplace_back("zzz", "last");
      ExpectItems(*db, more);
    }
  }
}

}  // namespace
}  // namespace moxel::storage::engine
