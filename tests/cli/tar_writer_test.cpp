// The archive bytes are checked by two independent readers: tar(1) and Python's tarfile.
#include "cli/tar_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::cli {
namespace {

namespace fs = std::filesystem;
using moxel::testing::Shell;

class TarTest : public ::testing::Test {
 protected:
  // Gives no work to the fixture: the directory and its path are set up by the member initialisers
  // below.
  void SetUp() override {}
  // Writes the archive under one fixed name, so a second call in the same test replaces the first
  // file.
  std::string Save(const crypto::SecretBytes& bytes) {
    std::string path = (dir_ / "a.tar").string();
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before a reader is started on it.
    std::ofstream(path, std::ios::binary) << std::string(bytes.begin(), bytes.end());
    return path;
  }
  moxel::testing::TempDir tmp_{"tar-test"};
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  fs::path dir_ = tmp_.path();
};

TEST_F(TarTest, ReadersSeeMembersWithModesSizesAndZeroOwnership) {
  TarWriter w;
  const std::string big(1000, 'x');  // spans two blocks
  struct Member {
    const char* name;
    uint32_t mode;
    std::string data;
  } members[] = {{"ca.cert", 0644, "cert\n"},
                 {"ca.key", 0600, big},
                 {"empty", 0600, ""},
                 {"exact", 0644, std::string(512, 'e')}};
  for (const Member& m : members) {
    // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the call
    // succeeded.
    ASSERT_FALSE(w.WriteHeader(m.name, m.mode, m.data.size()));
    // Written in two pieces: a member need not arrive at once.
    ASSERT_FALSE(w.Write(std::string_view(m.data).substr(0, m.data.size() / 2)));
    // For "empty" both halves have no bytes, so a zero-length write has to succeed too.
    ASSERT_FALSE(w.Write(std::string_view(m.data).substr(m.data.size() / 2)));
  }
  // With the trailer the archive comes to ten blocks, 5120 bytes: two for ca.cert, three for
  // ca.key, one for empty, two for exact and two of zeros.
  ASSERT_FALSE(w.Close());
  // Headers and data in whole blocks, then two zero blocks.
  EXPECT_EQ(w.Bytes().size(), 512u * (1 + 1 + 1 + 2 + 1 + 0 + 1 + 1 + 2));
  std::string path = Save(w.Bytes());

  EXPECT_EQ(Shell("tar -tvf " + path + " 2>&1"),
            "-rw-r--r-- 0/0               5 1970-01-01 00:00 ca.cert\n"
            "-rw------- 0/0            1000 1970-01-01 00:00 ca.key\n"
            "-rw------- 0/0               0 1970-01-01 00:00 empty\n"
            "-rw-r--r-- 0/0             512 1970-01-01 00:00 exact\n");

  // Python shows what the tar listing does not: empty owner names, the regular file type and the
  // data read back.
  std::string py = Shell(
      "TZ=UTC python3 -c '"
      "import sys, tarfile\n"
      "with tarfile.open(sys.argv[1], format=tarfile.USTAR_FORMAT) as t:\n"
      "    for m in t.getmembers():\n"
      "        d = t.extractfile(m).read()\n"
      "        print(m.name, oct(m.mode), m.size, m.uid, m.gid, m.mtime, repr(m.uname), "
      "repr(m.gname), m.type == tarfile.REGTYPE, len(d), d[:5])\n"
      "' " +
      path + " 2>&1");
  EXPECT_EQ(py,
            "ca.cert 0o644 5 0 0 0 '' '' True 5 b'cert\\n'\n"
            "ca.key 0o600 1000 0 0 0 '' '' True 1000 b'xxxxx'\n"
            "empty 0o600 0 0 0 0 '' '' True 0 b''\n"
            "exact 0o644 512 0 0 0 '' '' True 512 b'eeeee'\n");
}

TEST_F(TarTest, RefusesWhatAHeaderCannotSay) {
  {
    TarWriter w;
    EXPECT_TRUE(w.WriteHeader(std::string(101, 'n'), 0644, 0));
    EXPECT_TRUE(w.WriteHeader("", 0644, 0));
    EXPECT_TRUE(w.WriteHeader("m", 010000, 0));
    // 2^33 equals 8^11, the smallest size that needs a twelfth octal digit.
    EXPECT_TRUE(w.WriteHeader("m", 0644, uint64_t{1} << 33));  // more than 11 octal digits
    // A name of exactly 100 bytes fits, and the four refusals before it have left the writer
    // usable.
    EXPECT_FALSE(w.WriteHeader(std::string(100, 'n'), 0644, 0));
  }
  {
    TarWriter w;
    ASSERT_FALSE(w.WriteHeader("m", 0644, 3));
    // The refused write takes nothing in: "ab" still fits afterwards and leaves one of the three
    // bytes missing.
    EXPECT_EQ(w.Write("abcd").String(), "archive/tar: write too long");
    ASSERT_FALSE(w.Write("ab"));
    EXPECT_EQ(w.WriteHeader("n", 0644, 0).String(), "archive/tar: missed writing 1 bytes");
    // Close fails while that byte is missing, but the failure does not stick: once "c" arrives, it
    // succeeds.
    EXPECT_TRUE(w.Close());
    ASSERT_FALSE(w.Write("c"));
    EXPECT_FALSE(w.Close());
    EXPECT_TRUE(w.WriteHeader("late", 0644, 0));
  }
}

}  // namespace
}  // namespace moxel::cli
