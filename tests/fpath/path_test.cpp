/*
 * Checks path handling that works on text and environment variables alone, without touching the
 * file system.
 */
#include "fpath/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace moxel::fpath {
namespace {

// In "a/../../b" the first ".." cancels "a" and the second has nothing left to cancel, so it
// stays. At the root it is dropped instead. Empty input becomes ".".
TEST(PathTest, Clean) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", "."},   {"/a//b/./c/", "/a/b/c"}, {"a/../../b", "../b"}, {"/../a", "/a"},
               {"./", "."}, {"a/b/..", "a"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(PathTest, Join) {
  // Joining skips empty elements, never lets an element restart the path, and cleans.
  EXPECT_EQ(JoinPath({"", "keeper", "ca.cert"}), "keeper/ca.cert");
  EXPECT_EQ(JoinPath({"/ids/", "keeper", "ca.cert"}), "/ids/keeper/ca.cert");
  EXPECT_EQ(JoinPath({"ids", "/etc", "x"}), "ids/etc/x");
  EXPECT_EQ(JoinPath({"ids", "../k"}), "k");
  // With nothing to join the result is empty, unlike CleanPath, which gives ".".
  EXPECT_EQ(JoinPath({"", ""}), "");
}

// XDG_DATA_HOME comes first, an empty value counts as unset, and HOME is next. With neither, the
// path is relative. The first name is lowercased.
TEST(PathTest, ApplicationDir) {
  ::setenv("XDG_DATA_HOME", "/xdg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ApplicationDir({"Moxel", "identity"}), "/xdg/moxel/identity");
  ::setenv("XDG_DATA_HOME", "", 1);
  EXPECT_EQ(ApplicationDir({"moxel", "identity"}), "/home/u/.local/share/moxel/identity");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(ApplicationDir({"moxel", "identity"}), "moxel/identity");
}

}  // namespace
}  // namespace moxel::fpath
