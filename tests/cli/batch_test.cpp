// The statistics text and the identity archive of batch generation.
#include "cli/batch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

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
  Histogram h{};
  EXPECT_EQ(statsText(h), "Batch Identity Creation\n\n\nDifficulty  Count\nTotal       0\n");
  h[7] = 3;
  h[31] = 1;
  h[255] = 2;
  EXPECT_EQ(statsText(h),
            "Batch Identity Creation\n\n\n"
            "Difficulty  Count\n"
            "255         2\n"
            "31          1\n"
            "7           3\n"
            "Total       6\n");
}

class SaveTarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto version = nodeid::GetIDVersion(0);
    ASSERT_TRUE(version);
    auto key = identity::GenerateKey(Context::Background(), 4, *version);
    ASSERT_TRUE(key) << key.error().String();
    key_ = std::move(*key);
  }
  moxel::testing::TempDir tmp_{"batch-test"};
  fs::path dir_ = tmp_.path();
  identity::GeneratedKey key_;
};

TEST_F(SaveTarTest, ArchiveHoldsTheCAAndAnIdentityIssuedByIt) {
  std::string base = (dir_ / "gen-04-1").string();
  // A file already there with a looser mode is replaced and tightened.
  std::ofstream(base + ".tar") << "old";
  fs::permissions(base + ".tar", fs::perms(0644));
  ASSERT_FALSE(saveIdentityTar(base, key_.Key, key_.ID));
  std::string path = base + ".tar";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string listing = Shell("tar -tvf " + path);
  EXPECT_NE(listing.find("-rw-r--r-- 0/0"), std::string::npos) << listing;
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
  for (size_t i = 0; i < 31; ++i) id_hex += Format("%02x", key_.ID.Array()[i]);
  EXPECT_EQ(py,
            "[('ca.cert', '0o644', 0, 0, 0), ('ca.key', '0o600', 0, 0, 0), "
            "('identity.cert', '0o644', 0, 0, 0), ('identity.key', '0o600', 0, 0, 0)]\n"
            "1 2 True\nTrue True\n" +
                id_hex + "\n");
}

TEST_F(SaveTarTest, FailedWriteLeavesNothing) {
  std::string base = (dir_ / "missing" / "gen-04-1").string();
  Error err = saveIdentityTar(base, key_.Key, key_.ID);
  EXPECT_TRUE(err);
  EXPECT_NE(err.String().find("gen-04-1.tar"), std::string::npos) << err.String();
  EXPECT_FALSE(fs::exists(base + ".tar"));
}

}  // namespace
}  // namespace moxel::cli
