// The kvfile tool, run as a process on real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "storage/engine/db.h"
#include "storage/engine/internal/page.h"
#include "storage/engine/tx.h"
#include "support/files.h"
#include "support/process.h"
#include "test_util.h"

namespace moxel::storage::engine {
namespace {

using testing::FixturePath;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Runs kvfile with the given (shell-quoted) arguments.
moxel::testing::Outcome Kvfile(const TempDir& dir, const std::string& args) {
  // An unset variable gives a null pointer, which std::string must not be built from, hence the
  // fallback to ".". The path is then relative, so the run depends on the working directory.
  const char* bin = std::getenv("MOXEL_BINARY_DIR");
  return moxel::testing::RunCapturing(
      dir.path(), std::string(bin != nullptr ? bin : ".") + "/src/tools/kvfile/kvfile " + args);
}

// Gives a test its own writable copy under the fixture's name. copy_file refuses an existing
// target, so one directory takes a given fixture once.
std::string Copy(const TempDir& dir, const std::string& fixture) {
  std::string path = dir.File(fixture);
  std::filesystem::copy_file(FixturePath(fixture), path);
  // copy_file carries the source's permissions over. From a read-only source tree the copy would
  // be read-only too, and both put and WriteAll need to write it.
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  return path;
}

// check must be a pure reader: exit status 0, exactly "ok", the bytes still equal to the
// fixture's, and no lock file left beside the copy.
TEST(KvfileTool, ChecksEveryFixture) {
  for (const char* f :
       {"empty-bucket.db", "inline-20.db", "branches-3000.db", "pagesize-8192.db"}) {
    TempDir dir;
    std::string path = Copy(dir, f);
    moxel::testing::Outcome r = Kvfile(dir, "check " + path);
    EXPECT_EQ(r.status, 0) << f << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(ReadAll(path), ReadAll(FixturePath(f))) << "check changed " << f;
    EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
  }
}

// The steps build on one file: the two puts below change what keys, stats and check see
// afterwards, so their order matters.
TEST(KvfileTool, ReadsAndWrites) {
  TempDir dir;
  std::string path = Copy(dir, "inline-20.db");
  moxel::testing::Outcome r = Kvfile(dir, "buckets " + path);
  EXPECT_EQ(r.out, "revocations\n");
  r = Kvfile(dir, "keys " + path + " revocations");
  EXPECT_EQ(r.status, 0);
  std::string want;
  for (int i = 1; i <= 20; i++) want += Format("key%02d\n", i);
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(Kvfile(dir, "get " + path + " revocations key07").out, "value07\n");
  // With --hex the bucket, the key and the printed value are all in hex. This is the lookup of the
  // line before in that spelling.
  EXPECT_EQ(Kvfile(dir, "--hex get " + path + " 7265766f636174696f6e73 6b65793037").out,
            "76616c75653037\n");

  // The single quotes are for the shell, which would otherwise split the value into two arguments.
  EXPECT_EQ(Kvfile(dir, "put " + path + " revocations key00 'first value'").status, 0);
  // This key holds a zero byte, which cannot be part of a process argument, so hex is the way to
  // pass it.
  EXPECT_EQ(Kvfile(dir, "--hex put " + path + " 7265766f636174696f6e73 00ff 0001").status, 0);
  EXPECT_EQ(Kvfile(dir, "get " + path + " revocations key00").out, "first value\n");
  EXPECT_EQ(Kvfile(dir, "--hex get " + path + " 7265766f636174696f6e73 00ff").out, "0001\n");
  // The new key starts with byte 0 and so sorts before the "key.." names. The first five
  // characters of the listing are its four hex digits and the newline.
  r = Kvfile(dir, "--hex keys " + path + " 7265766f636174696f6e73");
  EXPECT_EQ(r.out.substr(0, 5), "00ff\n");
  EXPECT_EQ(Kvfile(dir, "check " + path).out, "ok\n");
  r = Kvfile(dir, "stats " + path);
  EXPECT_EQ(r.status, 0);
  // 20 keys from the fixture plus the two put above, key00 and 00ff, make 22.
  EXPECT_NE(r.out.find("keys:             22\n"), std::string::npos) << r.out;
  r = Kvfile(dir, "pages " + path);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("freelist"), std::string::npos) << r.out;

  // A new file, and a bucket it does not have yet, are made by the first put.
  std::string fresh = dir.File("fresh.db");
  EXPECT_EQ(Kvfile(dir, "put " + fresh + " tokens t1 used").status, 0);
  EXPECT_EQ(Kvfile(dir, "get " + fresh + " tokens t1").out, "used\n");
  EXPECT_EQ(Kvfile(dir, "check " + fresh).out, "ok\n");
}

// Exit status 1 stands for a command that was understood but failed, 2 for a command line that is
// itself wrong: a missing argument, an unknown command or an unknown flag.
TEST(KvfileTool, Failures) {
  TempDir dir;
  std::string path = Copy(dir, "inline-20.db");
  struct Case {
    std::string args;
    int status;
    // Compared in full with stderr; when empty, stderr is not compared and the status alone
    // counts.
    std::string err;
  };
  const Case cases[] = {
      {"get " + path + " revocations nope", 1, "kvfile: key \"nope\" not found\n"},
      {"keys " + path + " other", 1, "kvfile: bucket not found\n"},
      {"--hex get " + path + " zz 00", 1, "kvfile: bucket \"zz\" is not hex\n"},
      {"get " + dir.File("missing") + " b k", 1,
       "kvfile: open " + dir.File("missing") + ": no such file\n"},
      {"get " + path + " revocations", 2, ""},
      {"frobnicate " + path, 2, ""},
      {"--frob check " + path, 2, ""},
  };
  for (const Case& c : cases) {
    moxel::testing::Outcome r = Kvfile(dir, c.args);
    EXPECT_EQ(r.status, c.status) << c.args;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args;
    }
  }
  // A get on a missing file must not create it, unlike a put.
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
}

// Damage is made by byte offset, with pages of 4096 bytes, so page n starts at n * 4096. The first
// round leaves the file openable and expects findings on stdout; the second makes the open itself
// fail, which is reported on stderr.
TEST(KvfileTool, CheckReportsDamage) {
  TempDir dir;
  std::string path = Copy(dir, "branches-3000.db");
  auto f = ReadAll(path);
  // A leaf turned into a free-list page, and a key order broken in another leaf.
  Store16(&f[4 * 4096 + 8], kFreelistPage);
  // 16 passes the page header and 11 * 16 the element headers, so this is the second byte after
  // them: 24576 + 16 + 176 + 1 = 24769.
  f[6 * 4096 + 16 + 11 * 16 + 1] = 'z';
  WriteAll(path, f);
  moxel::testing::Outcome r = Kvfile(dir, "check " + path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("page 4: type 0x10"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("page 6"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("problems found"), std::string::npos) << r.out;
  // Two torn metas: the open fails and so does check.
  Store64(&f[72], 1);
  // Offset 72 is a meta page's checksum. Both pages have to be spoiled, since one good meta is
  // enough to open the store.
  Store64(&f[4096 + 72], 1);
  WriteAll(path, f);
  r = Kvfile(dir, "check " + path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kvfile: checksum error\n");
}

// A torn newest meta page: the file still reads, at its older state, and check says so.
TEST(KvfileTool, CheckReportsThatTheStoreOpensAtTheOlderState) {
  TempDir dir;
  std::string path = Copy(dir, "inline-20.db");
  auto f = ReadAll(path);
  // The pages at 0 and 4096 are the two metas, and the larger number at offset 64 marks the newer
  // one. The test works whichever slot that is.
  const int newest = Load64(&f[64]) > Load64(&f[4096 + 64]) ? 0 : 1;
  // Flipping a bit is sure to change the stored checksum, whereas a fixed value might happen to
  // equal it.
  f[newest * 4096 + 72] ^= 1;
  WriteAll(path, f);
  moxel::testing::Outcome r = Kvfile(dir, "check " + path);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(
                Format("meta page %d: checksum error; the store opens at the older state", newest)),
            std::string::npos)
      << r.out;
  // check reports the torn meta but does not repair it.
  EXPECT_EQ(ReadAll(path), f);
}

// This process holds the file while the tool tries from another one. A reading command is kept out
// as well as a writing one, and both get through to the file again only after Close.
TEST(KvfileTool, HonoursTheLock) {
  TempDir dir;
  std::string path = Copy(dir, "inline-20.db");
  auto db = DB::Open(path);
  ASSERT_TRUE(db.has_value());
  for (const std::string& args : {"check " + path, "put " + path + " revocations k v"}) {
    moxel::testing::Outcome r = Kvfile(dir, args);
    EXPECT_EQ(r.status, 1) << args;
    EXPECT_EQ(r.err, "kvfile: timeout\n") << args;
  }
  ASSERT_FALSE((*db)->Close());
  EXPECT_EQ(Kvfile(dir, "check " + path).status, 0);
}

// The layout of a copy of branches-3000.db that the damage cases below need.
struct Pages {
  uint64_t branch = 0;  // root page of bucket "revocations"
  // In element order, so children[0] leads to the lowest keys.
  std::vector<uint64_t> children;
  uint64_t leaf = 0;  // its first leaf
  uint64_t freelist = 0;
};

// Finds the page ids by opening the store, so it has to run while the file is still sound. The
// open is read-only to leave the bytes as they were.
Pages Inspect(const std::string& path) {
  Pages p;
  Options o;
  o.read_only = true;
  auto db = DB::Open(path, o);
  EXPECT_TRUE(db.has_value());
  EXPECT_FALSE((*db)->View([&](Tx& tx) -> Error {
    p.freelist = tx.meta().freelist;
    p.branch = (*tx.Bucket("revocations"))->RootPage();
    auto b = tx.Page(p.branch);
    EXPECT_EQ(b->flags(), kBranchPage);
    for (size_t i = 0; i < b->count(); i++) p.children.push_back(b->branch_pgid(i));
    // Starts at the root and follows child 0 until a page is no longer a branch, so it works for a
    // tree of any depth.
    for (p.leaf = p.branch; tx.Page(p.leaf)->flags() == kBranchPage;) {
      p.leaf = tx.Page(p.leaf)->branch_pgid(0);
    }
    return {};
  }));
  EXPECT_FALSE((*db)->Close());
  return p;
}

// On each kind of damage, reading fails with "database corrupt" or lists every key, and a put
// fails with "database corrupt" and leaves the file as it was.
TEST(KvfileTool, DamagedFilesFailWithoutHarm) {
  struct Case {
    const char* name;
    // Edits the file's bytes in memory; the loop below writes them back.
    std::function<void(std::vector<uint8_t>&, const Pages&)> damage;
    // Whether listing the keys runs into the damage. It is false for the free list, as the listing
    // still comes out whole there.
    bool keys_fail;
  };
  // Offsets used in the cases: in a branch, 16 + 16 + 8 is the second element's child id; in a
  // leaf, 16 + 2 * 16 + 8 is the third element's key length; in a meta, 32 is the root and 72 the
  // checksum.
  auto at = [](std::vector<uint8_t>& f, uint64_t id) { return f.data() + id * 4096; };
  const Case cases[] = {
      {"free list names a live leaf",
       [&](auto& f, const Pages& p) {
         uint8_t* fl = at(f, p.freelist);
         const uint16_t n = Load16(fl + 10);
         // Keeps the longer list within its page: at most 500 ids take 16 + 500 * 8 = 4016 of 4096
         // bytes.
         ASSERT_LT(n, 500);
         // Keep the ids ascending: the live page goes where it sorts.
         std::vector<uint64_t> ids;
         for (uint16_t i = 0; i < n; i++) ids.push_back(Load64(fl + 16 + 8 * i));
         ids.push_back(p.leaf);
         std::sort(ids.begin(), ids.end());
         Store16(fl + 10, static_cast<uint16_t>(ids.size()));
         for (size_t i = 0; i < ids.size(); i++) Store64(fl + 16 + 8 * i, ids[i]);
       },
       false},
      {"branch whose two children are the same page",
       [&](auto& f, const Pages& p) { Store64(at(f, p.branch) + 16 + 16 + 8, p.children[0]); },
       true},
      {"leaf key of length 0",
       [&](auto& f, const Pages& p) { Store32(at(f, p.leaf) + 16 + 2 * 16 + 8, 0); }, true},
      {"root and checksum of both metas zeroed",
       [&](auto& f, const Pages&) {
         // Zeroing both slots leaves no older state to fall back on. The expected error is
         // "database corrupt", not the "checksum error" that a checksum of 1 gives in
         // CheckReportsDamage.
         for (uint64_t slot = 0; slot < 2; slot++) {
           Store64(at(f, slot) + 32, 0);
           Store64(at(f, slot) + 72, 0);
         }
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = Copy(dir, "branches-3000.db");
    std::vector<uint8_t> f = ReadAll(path);
    // Inspect sees the undamaged copy here, because the edited bytes reach the file in the next
    // step.
    c.damage(f, Inspect(path));
    WriteAll(path, f);
    moxel::testing::Outcome r = Kvfile(dir, "keys " + path + " revocations");
    if (c.keys_fail) {
      EXPECT_EQ(r.status, 1);
      // rfind with position 0 can match at the start alone, so this is a prefix test; the detail
      // after the prefix is left open.
      EXPECT_EQ(r.err.rfind("kvfile: database corrupt: ", 0), 0u) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      // keys prints one line per key, so 3000 newlines mean none was lost.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 3000);
    }
    for (const char* args : {"stats ", "put "}) {
      // The first letter tells the two commands apart: 'p' for put, which needs a bucket, key and
      // value, and 's' for stats.
      std::string cmd = args + path + (*args == 'p' ? " revocations k0001 changed" : "");
      r = Kvfile(dir, cmd);
      // With an intact tree stats may succeed, so its result is not judged; put must still be
      // refused.
      if (*args == 's' && !c.keys_fail) continue;
      EXPECT_EQ(r.status, 1) << cmd;
      EXPECT_EQ(r.err.rfind("kvfile: database corrupt: ", 0), 0u) << cmd << ": " << r.err;
    }
    EXPECT_EQ(ReadAll(path), f) << "a refused put changed the file";
    // check must notice the damage even where keys succeeded.
    EXPECT_EQ(Kvfile(dir, "check " + path).status, 1);
  }
}

}  // namespace
}  // namespace moxel::storage::engine
