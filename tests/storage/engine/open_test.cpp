// Opening a store file: who may open it beside whom, how a new file comes into being, and what
// opening does to a damaged one. Second openers run in this process and, through the kvfile
// tool, in processes of their own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/tx.h"
#include "test_util.h"

namespace moxel::storage::engine {
namespace {

namespace fs = std::filesystem;
using testing::ErrOf;
using testing::TempDir;

struct ToolRun {
  int status;
  std::string err;
};

// Runs kvfile with the given (shell-quoted) arguments, after the shell words in prefix.
ToolRun Kvfile(const TempDir& dir, const std::string& args, const std::string& prefix = "") {
  const char* bin = std::getenv("MOXEL_BINARY_DIR");
  std::string cmd = prefix + std::string(bin != nullptr ? bin : ".") + "/src/tools/kvfile/kvfile " +
                    args + " >/dev/null 2>" + dir.File("err");
  int rc = std::system(("sh -c '" + cmd + "'").c_str());
  auto bytes = testing::ReadAll(dir.File("err"));
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, std::string(bytes.begin(), bytes.end())};
}

Options Quick(bool read_only = false) {
  Options o;
  o.timeout = std::chrono::milliseconds(200);
  o.read_only = read_only;
  return o;
}

Error PutKeys(DB& db, int n, size_t value_size) {
  return db.Update([&](Tx& tx) -> Error {
    auto b = tx.CreateBucketIfNotExists("b");
    if (!b) return b.error();
    for (int i = 0; i < n; i++) {
      if (Error err = (*b)->Put("key-" + std::to_string(i), std::string(value_size, 'v'))) {
        return err;
      }
    }
    return {};
  });
}

// A writer holds the file; a second opener that reaches it by another name, or after the lock
// file was deleted, is kept out just like one that uses the same name.
TEST(Open, OneWriterHoweverTheFileIsReached) {
  struct Case {
    std::string name;
    // Makes the other way to the file and returns the path to open.
    std::function<std::string(const TempDir&, const std::string&)> other;
  } cases[] = {
      {"same name", [](const TempDir&, const std::string& path) { return path; }},
      {"symlink",
       [](const TempDir& d, const std::string& path) {
         fs::create_symlink(path, d.File("link.db"));
         return d.File("link.db");
       }},
      {"hard link",
       [](const TempDir& d, const std::string& path) {
         fs::create_hard_link(path, d.File("hard.db"));
         return d.File("hard.db");
       }},
      {"lock file removed",
       [](const TempDir&, const std::string& path) {
         fs::remove(path + ".lock");
         return path;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("data.db");
    auto writer = DB::Open(path, Quick());
    ASSERT_TRUE(writer.has_value()) << writer.error().String();
    ASSERT_FALSE(PutKeys(**writer, 10, 10));
    std::string other = c.other(dir, path);

    // Every second opener here must time out, so a short wait decides the same as a long one.
    for (bool read_only : {false, true}) {
      Options brief = Quick(read_only);
      brief.timeout = std::chrono::milliseconds(20);
      auto second = DB::Open(other, brief);
      ASSERT_FALSE(second.has_value()) << "read-only " << read_only;
      EXPECT_TRUE(Is(second.error(), ErrTimeout)) << second.error().String();
    }
    const std::string brief_wait = "MOXEL_KVFILE_LOCK_WAIT_MS=20 ";
    ToolRun put = Kvfile(dir, "put " + other + " b k v", brief_wait);
    EXPECT_EQ(put.status, 1);
    EXPECT_EQ(put.err, "kvfile: timeout\n");
    if (c.name == "symlink") {
      ToolRun keys = Kvfile(dir, "keys " + other + " b", brief_wait);
      EXPECT_EQ(keys.status, 1);
      EXPECT_EQ(keys.err, "kvfile: timeout\n");
    }

    // The writer's work is intact and the file opens for the next writer once it is gone.
    ASSERT_FALSE(PutKeys(**writer, 20, 10));
    ASSERT_FALSE((*writer)->Close());
    EXPECT_EQ(Kvfile(dir, "put " + other + " b k v").status, 0);
    EXPECT_EQ(Kvfile(dir, "check " + path).status, 0);
  }
}

// Readers share the file with each other, by any name, and keep writers out.
TEST(Open, ReadersShare) {
  TempDir dir;
  std::string path = dir.File("data.db");
  {
    auto db = DB::Open(path, Quick());
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE(PutKeys(**db, 10, 10));
  }
  fs::create_symlink(path, dir.File("link.db"));
  auto first = DB::Open(path, Quick(true));
  ASSERT_TRUE(first.has_value()) << first.error().String();
  auto second = DB::Open(dir.File("link.db"), Quick(true));
  ASSERT_TRUE(second.has_value()) << second.error().String();
  EXPECT_EQ(Kvfile(dir, "keys " + dir.File("link.db") + " b").status, 0);
  auto writer = DB::Open(dir.File("link.db"), Quick());
  ASSERT_FALSE(writer.has_value());
  EXPECT_TRUE(Is(writer.error(), ErrTimeout)) << writer.error().String();
}

// A new file that cannot be written whole (here: a file size limit that stops the write, as a
// full disk does) is not left behind, half-made, for every later opener to call damaged.
TEST(Open, NewFileIsMadeWholeOrNotAtAll) {
  TempDir dir;
  std::string path = dir.File("new.db");
  // 8 KiB: room for the two meta pages, not for the rest.
  ToolRun r = Kvfile(dir, "put " + path + " b k v", "trap \"\" XFSZ; ulimit -f 8; ");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(path));
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("new.db")) << e.path();
  }

  r = Kvfile(dir, "put " + path + " b k v");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Kvfile(dir, "check " + path).status, 0);

  // A directory that is not there: the message names the file asked for.
  r = Kvfile(dir, "put " + dir.File("none/new.db") + " b k v");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kvfile: create " + dir.File("none/new.db") + ": No such file or directory\n");
}

// An empty file found in place is filled where it lies, and left empty when that fails.
TEST(Open, EmptyFileIsFilledInPlaceOrLeftEmpty) {
  TempDir dir;
  std::string path = dir.File("empty.db");
  testing::WriteAll(path, {});
  ToolRun r = Kvfile(dir, "put " + path + " b k v", "trap \"\" XFSZ; ulimit -f 8; ");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(Kvfile(dir, "put " + path + " b k v").status, 0);
  EXPECT_EQ(Kvfile(dir, "check " + path).status, 0);
}

// A read-only open never creates a file.
TEST(Open, ReadOnlyOpenOfAMissingFileCreatesNothing) {
  TempDir dir;
  std::string path = dir.File("missing.db");
  auto db = DB::Open(path, Quick(true));
  ASSERT_FALSE(db.has_value());
  EXPECT_NE(db.error().String().find("No such file or directory"), std::string::npos)
      << db.error().String();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".lock"));
}

// A truncated file (its high-water mark past its end) is refused as it stands: opening does not
// pad it to the mapped size first, and the message counts the pages it really has.
TEST(Open, TruncatedFileIsRefusedUnchanged) {
  TempDir dir;
  std::string path = dir.File("cut.db");
  uint64_t hwm = 0;
  {
    auto db = DB::Open(path, Quick());
    ASSERT_TRUE(db.has_value());
    ASSERT_FALSE(PutKeys(**db, 300, 100));
    ASSERT_FALSE((*db)->View([&](Tx& tx) {
      hwm = tx.meta().hwm;
      return Error();
    }));
  }
  ASSERT_GT(hwm, 10u);
  const uint32_t ps = static_cast<uint32_t>(::sysconf(_SC_PAGESIZE));
  fs::resize_file(path, 5 * ps);
  const std::string want = "database corrupt: high-water mark " + std::to_string(hwm) +
                           " lies past the end of the file (5 pages)";
  for (bool read_only : {false, true}) {
    auto db = DB::Open(path, Quick(read_only));
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().String(), want) << "read-only " << read_only;
    EXPECT_EQ(fs::file_size(path), 5u * ps);
  }
  ToolRun r = Kvfile(dir, "put " + path + " b k v");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kvfile: " + want + "\n");
  EXPECT_EQ(fs::file_size(path), 5u * ps);
}

}  // namespace
}  // namespace moxel::storage::engine
