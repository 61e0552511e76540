/*
 * Exercises the directory writability check and recursive directory creation on real files in a
 * temporary directory. Both suites are aliases of one fixture, which gives the owner's rights back
 * before the directory goes. A returned error converts to true on failure, so EXPECT_FALSE around
 * MkdirAll asserts success.
 */
#include "fpath/fpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/files.h"
#include "support/temp_dir.h"

namespace moxel::fpath {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  // A test may take the directory's rights away; they come back before it is removed.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  moxel::testing::TempDir tmp_{"fpath-test"};
  std::string dir_ = tmp_.path().string();
};

// The struct starts zeroed, so a failed stat records a test failure and yields 0. The mask drops
// the file type bits.
mode_t Mode(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

using IsWritableTest = TempDir;

TEST_F(IsWritableTest, Reasons) {
  std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  std::string ro = dir_ + "/ro";
  ASSERT_EQ(::mkdir(ro.c_str(), 0555), 0);
  // mkdir filters its mode through the umask; chmod sets exactly 0555.
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);

  struct Case {
    std::string path;
    std::string reason;  // empty: writable
  } cases[] = {
      {dir_, ""},
      {dir_ + "/missing", "stat " + dir_ + "/missing: No such file or directory"},
      {file, "Path " + file + " is not a directory"},
      {ro, "Write permission bit is not set on this file for user"},
  };
  for (const Case& c : cases) {
    moxel::Error reason;
    bool ok = IsWritable(c.path, &reason);
    EXPECT_EQ(ok, c.reason.empty()) << c.path;
    EXPECT_EQ(reason.String(), c.reason) << c.path;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/.perm"));
}

TEST_F(IsWritableTest, LeavesAnExistingProbeNameAlone) {
  std::ofstream(dir_ + "/.perm") << "mine";
  EXPECT_TRUE(IsWritable(dir_));
  EXPECT_EQ(moxel::testing::ReadFile(dir_ + "/.perm"), "mine");
}

using MkdirAllTest = TempDir;

TEST_F(MkdirAllTest, CreatesParentsWithTheMode) {
  // The umask belongs to the whole process, so it is put back at the end. 022 clears no bit of
  // 0744, hence the exact modes below.
  mode_t old = ::umask(022);
  std::string deep = dir_ + "/a/b/c";
  EXPECT_FALSE(MkdirAll(deep, 0744));
  EXPECT_EQ(Mode(dir_ + "/a"), 0744u);
  EXPECT_EQ(Mode(deep), 0744u);
  // Existing directories are left as they are.
  EXPECT_FALSE(MkdirAll(dir_ + "/a/", 0700));
  EXPECT_EQ(Mode(dir_ + "/a"), 0744u);
  ::umask(old);
}

TEST_F(MkdirAllTest, FailsBelowARegularFile) {
  std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  moxel::Error err = MkdirAll(file + "/sub", 0744);
  // The error names the file that stands in the way.
  EXPECT_EQ(err.String(), "mkdir " + file + ": Not a directory");
  // A regular file as the target itself fails too, not only as a parent.
  EXPECT_TRUE(MkdirAll(file, 0744));
}

}  // namespace
}  // namespace moxel::fpath
