// The statistics text and the identity archive of batch generation.
#include "cli/batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <span>

#include "identity/generate.h"
#include "identity/records.h"
#include "nodeid/version.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::cli {
namespace {

namespace fs = std::filesystem;
using moxel::testing::Shell;

TEST(Batch, StatsText) {
  // Value initialisation zeroes every bucket, so the first expectation covers a run that found
  // nothing: no difficulty rows, only a total of 0.
  Histogram h{};
  EXPECT_EQ(statsText(h), "Batch Identity Creation\n\n\nDifficulty  Count\nTotal       0\n");
  h[7] = 3;
  h[31] = 1;
  h[255] = 2;
  // Rows run from the highest difficulty down and empty buckets get no row. The total adds the
  // counts, not the rows: 3 + 1 + 2 = 6. Labels are padded to 12 columns, so "255" is followed by
  // nine spaces.
  EXPECT_EQ(statsText(h),
            "Batch Identity Creation\n\n\n"
            "Difficulty  Count\n"
            "255         2\n"
            "31          1\n"
            "7           3\n"
            "Total       6\n");
}

// Supplies a directory and a freshly generated CA key to each test. GoogleTest builds a new
// fixture object per test, so no key or file carries over between them.
class SaveTarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto version = nodeid::GetIDVersion(0);
    ASSERT_TRUE(version);
    // Difficulty 4 keeps the key search short. A fatal failure here makes GoogleTest skip the test
    // body, so the tests can use key_ without checking it.
    auto key = identity::GenerateKey(Context::Background(), 4, *version);
    ASSERT_TRUE(key) << key.error().String();
    key_ = std::move(*key);
  }
  moxel::testing::TempDir tmp_{"batch-test"};
  // Initialised from tmp_, so it must stay declared after it: members are initialised in
  // declaration order.
  fs::path dir_ = tmp_.path();
  identity::GeneratedKey key_;
};

TEST_F(SaveTarTest, ArchiveHoldsTheCAAndAnIdentityIssuedByIt) {
  std::string base = (dir_ / "gen-04-1").string();
  // A loose umask does not loosen the archive's mode.
  mode_t umask_before = ::umask(0);
  // The umask belongs to the whole process, so it is restored before the first assertion; a
  // failing ASSERT returns at once and would otherwise leave it at 0 for later tests.
  Error saved = saveIdentityTar(base, key_.Key, key_.ID);
  ::umask(umask_before);
  ASSERT_FALSE(saved) << saved.String();
  std::string path = base + ".tar";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // This looks at the modes and owners recorded inside the archive, which are separate from the
  // 0600 of the archive file itself.
  std::string listing = Shell("tar -tvf " + path);
  EXPECT_NE(listing.find("-rw-r--r-- 0/0"), std::string::npos) << listing;
  // The script prints facts for one exact comparison below. The verify calls print nothing on
  // success and raise on a bad signature or issuer; with stderr merged into the output, the
  // traceback then breaks that comparison.
  std::string py = Shell(
      "python3 -c '"
      "import sys, tarfile, hashlib\n"
      "from cryptography import x509\n"
      "from cryptography.hazmat.primitives import serialization\n"
      "from cryptography.hazmat.primitives.serialization import load_pem_private_key\n"
      "t = tarfile.open(sys.argv[1])\n"
      "print([(m.name, oct(m.mode), m.uid, m.gid, m.mtime) for m in t.getmembers()])\n"
      "read = lambda n: t.extractfile(n).read()\n"
      "ca = x509.load_pem_x509_certificates(read(\"ca.cert\"))\n"
      "chain = x509.load_pem_x509_certificates(read(\"identity.cert\"))\n"
      "cakey = load_pem_private_key(read(\"ca.key\"), None)\n"
      "leafkey = load_pem_private_key(read(\"identity.key\"), None)\n"
      "pub = lambda k: k.public_bytes(serialization.Encoding.DER, "
      "serialization.PublicFormat.SubjectPublicKeyInfo)\n"
      "print(len(ca), len(chain), chain[1] == ca[0])\n"
      "print(pub(cakey.public_key()) == pub(ca[0].public_key()), "
      "pub(leafkey.public_key()) == pub(chain[0].public_key()))\n"
      "chain[0].verify_directly_issued_by(ca[0]); ca[0].verify_directly_issued_by(ca[0])\n"
      "node = hashlib.sha256(hashlib.sha256(pub(ca[0].public_key())).digest()).digest()[:31]\n"
      "print(node.hex())\n"
      "' " +
      path + " 2>&1");
  std::string id_hex;
  // Only the first 31 bytes are compared, matching the [:31] slice of the double SHA-256 in the
  // script; the last byte of the ID stays out of the check.
  for (size_t i = 0; i < 31; ++i) id_hex += Format("%02x", key_.ID.Array()[i]);
  // "1 2 True" means one certificate in ca.cert and two in identity.cert, the second being that
  // same CA. Owner ids and times are all 0, and just the two key members are 0600.
  EXPECT_EQ(py,
            "[('ca.cert', '0o644', 0, 0, 0), ('ca.key', '0o600', 0, 0, 0), "
            "('identity.cert', '0o644', 0, 0, 0), ('identity.key', '0o600', 0, 0, 0)]\n"
            "1 2 True\nTrue True\n" +
                id_hex + "\n");
}

TEST_F(SaveTarTest, FailedWriteLeavesNothing) {
  // The parent directory does not exist, so the archive cannot be created; the error still has to
  // name the file.
  std::string base = (dir_ / "missing" / "gen-04-1").string();
  Error err = saveIdentityTar(base, key_.Key, key_.ID);
  EXPECT_TRUE(err);
  EXPECT_NE(err.String().find("gen-04-1.tar"), std::string::npos) << err.String();
  EXPECT_FALSE(fs::exists(base + ".tar"));
}

// Every file name in dir.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST_F(SaveTarTest, NeverReplacesAFile) {
  std::string base = (dir_ / "gen-04-1").string();
  std::ofstream(base + ".tar") << "old";
  fs::permissions(base + ".tar", fs::perms(0644));
  Error err = saveIdentityTar(base, key_.Key, key_.ID);
  EXPECT_NE(err.String().find("gen-04-1.tar: File exists"), std::string::npos) << err.String();
  EXPECT_EQ(moxel::testing::ReadFile(base + ".tar"), "old");
  // A newly saved archive would be 0600, so an unchanged 0644 shows that the mode of the existing
  // file was left alone too.
  EXPECT_EQ(fs::status(base + ".tar").permissions(), fs::perms(0644));
  EXPECT_EQ(Names(dir_), std::set<std::string>{"gen-04-1.tar"});
}

TEST(WriteNewFile, CreatesWholeFilesAndLeavesTakenNamesAlone) {
  fs::path dir = fs::temp_directory_path() / ("write_new_" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string data = "archive bytes";
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  for (Staging staging : {Staging::kAny, Staging::kNamed}) {
    SCOPED_TRACE(staging == Staging::kAny ? "any" : "named");
    // Each staging mode starts from an empty directory; otherwise "new" from the first pass would
    // already be taken in the second.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "taken") << "theirs";

    auto placed = writeNewFile(dir.string(), "new", bytes, staging);
    ASSERT_TRUE(placed) << placed.error().String();
    EXPECT_TRUE(*placed);
    EXPECT_EQ(moxel::testing::ReadFile(dir / "new"), data);
    EXPECT_EQ(fs::status(dir / "new").permissions(), fs::perms(0600));

    // A taken name is an ordinary result, false without an error, which lets a caller try another
    // name. A missing directory, below, is an error.
    auto taken = writeNewFile(dir.string(), "taken", bytes, staging);
    ASSERT_TRUE(taken) << taken.error().String();
    EXPECT_FALSE(*taken);
    EXPECT_EQ(moxel::testing::ReadFile(dir / "taken"), "theirs");

    auto missing = writeNewFile((dir / "missing").string(), "x", bytes, staging);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().String().find("missing/x: No such file or directory"),
              std::string::npos)
        << missing.error().String();
    // No temporary file is left behind.
    EXPECT_EQ(Names(dir), (std::set<std::string>{"new", "taken"}));
  }
  fs::remove_all(dir);
}

TEST(ArchiveDir, NumbersAfterTheHighestPresentAndMovesPastTakenNames) {
  fs::path dir = fs::temp_directory_path() / ("archive_dir_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Only names of archives count: other files with numbers in their names do not.
  for (const char* name : {"gen-07-3.tar", "gen-31-12.tar", "gen-x-99.tar", "gen-07-100.txt",
                           "gen-07-200.tar.part", "other-500.tar", "gen-08-.tar"}) {
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before anything reads the directory.
    std::ofstream(dir / name) << "theirs";
  }
  const std::string data = "new archive";
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  ArchiveDir out(dir.string());
  ASSERT_FALSE(out.Scan());
  auto first = out.Place(9, bytes);
  ASSERT_TRUE(first) << first.error().String();
  // The numbers that count are 3 and 12, so the next is 13. The number runs across difficulties:
  // 12 belongs to a gen-31 name, yet the gen-09 archive continues from it.
  EXPECT_EQ(*first, (dir / "gen-09-13.tar").string());

  // Another run takes the next name, and a higher number, meanwhile.
  std::ofstream(dir / "gen-09-14.tar") << "theirs";
  std::ofstream(dir / "gen-40-20.tar") << "theirs";
  auto second = out.Place(9, bytes);
  ASSERT_TRUE(second) << second.error().String();
  // Number 14 is next but its name is taken. The result is 21, not 15, because numbering resumes
  // after the highest number now present, the 20 of gen-40-20.tar.
  EXPECT_EQ(*second, (dir / "gen-09-21.tar").string());
  auto third = out.Place(123, bytes);
  ASSERT_TRUE(third) << third.error().String();
  // The difficulty is padded to at least two digits, as in 09, and a three-digit one is written in
  // full.
  EXPECT_EQ(*third, (dir / "gen-123-22.tar").string());

  EXPECT_EQ(moxel::testing::ReadFile(dir / "gen-09-14.tar"), "theirs");
  EXPECT_EQ(moxel::testing::ReadFile(dir / "gen-09-21.tar"), data);
  // Seven files from the start, two added as the other run's and three placed here make 12, so no
  // temporary file remains.
  EXPECT_EQ(Names(dir).size(), 12u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace moxel::cli
