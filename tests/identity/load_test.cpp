#include <gtest/gtest.h>

#include <filesystem>

#include "certs/errors.h"
#include "crypto/errors.h"
#include "identity/config.h"
#include "identity/errors.h"
#include "identity/node_id.h"
#include "identity/records.h"
#include "nodeid/errors.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace moxel::identity {
namespace {

using moxel::testing::TestPKI;
namespace fs = std::filesystem;

class LoadTest : public ::testing::Test {
 protected:
  std::string Put(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    moxel::testing::WriteFile(p, content);
    return p;
  }

  moxel::testing::TempDir tmp_{"identity-load"};
  std::string dir_ = tmp_.path().string();
};

std::vector<uint8_t> DER(const crypto::Certificate& c) { return {c.Raw().begin(), c.Raw().end()}; }

TEST_F(LoadTest, CAChainSkipsOtherBlocks) {
  std::string other = "-----BEGIN SOMETHING-----\nAAAA\n-----END SOMETHING-----\n";
  std::string path = Put(
      "ca.cert", TestPKI::Read("sub.cert") + "junk between\n" + other + TestPKI::Read("root.cert"));
  auto ca = PeerCAConfig{path}.Load();
  ASSERT_TRUE(ca.has_value()) << ca.error().String();
  ASSERT_EQ(ca->RestChain.size(), 1u);
  auto want_id = NodeIDFromCert(ca->Cert);
  ASSERT_TRUE(want_id.has_value());
  EXPECT_EQ(ca->ID, *want_id);
  EXPECT_EQ(ca->Chain().size(), 2u);
  ASSERT_EQ(ca->RawRestChain().size(), 1u);
  EXPECT_EQ(ca->RawRestChain()[0], DER(ca->RestChain[0]));

  auto full = FullCAConfig{path, TestPKI::Path("sub.key")}.Load();
  ASSERT_TRUE(full.has_value()) << full.error().String();
  EXPECT_EQ(full->ID, ca->ID);
  EXPECT_EQ(full->RawChain(), ca->RawChain());
  PeerCertificateAuthority peer = full->PeerCA();
  EXPECT_EQ(peer.ID, full->ID);
  EXPECT_EQ(peer.RawChain(), full->RawChain());
}

TEST_F(LoadTest, IdentityRecords) {
  std::string chain = Put("identity.cert", TestPKI::Read("leaf.cert") + TestPKI::Read("ca.cert"));
  auto id = Config{chain, TestPKI::Path("leaf.key")}.Load();
  ASSERT_TRUE(id.has_value()) << id.error().String();
  auto ca = PeerCAConfig{TestPKI::Path("ca.cert")}.Load();
  ASSERT_TRUE(ca.has_value());
  EXPECT_EQ(id->ID, ca->ID);  // from the CA, never from the leaf
  EXPECT_EQ(id->Chain().size(), 2u);
  EXPECT_TRUE(id->RawRestChain().empty());
  EXPECT_EQ(id->RawChain()[0], DER(id->Leaf));
  EXPECT_EQ(id->RawChain()[1], DER(id->CA));
  auto version = id->Version();
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(version->Number, 0);

  auto peer = Config{chain, ""}.PeerConfig().Load();
  ASSERT_TRUE(peer.has_value()) << peer.error().String();
  EXPECT_EQ(peer->RawChain(), id->RawChain());
  EXPECT_EQ(id->PeerIdentity().RawChain(), id->RawChain());

  // With a rest chain of one certificate, RawRestChain holds exactly its bytes.
  std::string longer = Put("long.cert", TestPKI::Read("leaf.cert") + TestPKI::Read("sub.cert") +
                                            TestPKI::Read("root.cert"));
  auto three = PeerConfig{longer}.Load();
  ASSERT_TRUE(three.has_value()) << three.error().String();
  ASSERT_EQ(three->RawRestChain().size(), 1u);
  auto root = PeerCAConfig{TestPKI::Path("root.cert")}.Load();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(three->RawRestChain()[0], DER(root->Cert));
  EXPECT_EQ(three->Chain().size(), 3u);
}

TEST_F(LoadTest, PeerIdentityFromParsedChain) {
  auto id = PeerConfig{Put("i.cert", TestPKI::Read("leaf.cert") + TestPKI::Read("ca.cert"))}.Load();
  ASSERT_TRUE(id.has_value());
  auto again = PeerIdentityFromChain(id->Chain());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->ID, id->ID);
  CertChain chain = id->Chain();
  auto alone = PeerIdentityFromChain(std::span(chain).first(1));
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().String(),
            "cert chain length error: identity chain does not contain a CA certificate");
}

TEST_F(LoadTest, Failures) {
  std::string one = Put("one.cert", TestPKI::Read("leaf.cert"));
  std::string broken = Put("broken.cert", TestPKI::Read("leaf.cert") +
                                              "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n"
                                              "-----END CERTIFICATE-----\n");
  std::string empty = Put("empty.cert", "no blocks here\n");
  std::string rsa =
      Put("rsa.key", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n");
  std::string nopem = Put("nopem.key", "not a key\n");
  std::string weird = Put("we\\ird.cert", TestPKI::Read("leaf.cert"));
  std::string good = Put("good.cert", TestPKI::Read("leaf.cert") + TestPKI::Read("ca.cert"));
  std::string missing = dir_ + "/missing";
  std::string ca = TestPKI::Path("ca.cert");
  std::string q = "\"" + dir_;  // start of a quoted path

  struct Case {
    const char* name;
    Result<bool> (*load)(const std::string&, const std::string&);
    std::string cert, key;
    std::string want;  // exact text, or the class prefix when want_prefix
    bool want_prefix = false;
  };
  auto peer = +[](const std::string& c, const std::string&) -> Result<bool> {
    auto r = PeerConfig{c}.Load();
    if (!r) return Fail(r.error());
    return true;
  };
  auto full = +[](const std::string& c, const std::string& k) -> Result<bool> {
    auto r = Config{c, k}.Load();
    if (!r) return Fail(r.error());
    return true;
  };
  auto peer_ca = +[](const std::string& c, const std::string&) -> Result<bool> {
    auto r = PeerCAConfig{c}.Load();
    if (!r) return Fail(r.error());
    return true;
  };
  auto full_ca = +[](const std::string& c, const std::string& k) -> Result<bool> {
    auto r = FullCAConfig{c, k}.Load();
    if (!r) return Fail(r.error());
    return true;
  };
  const Case cases[] = {
      {"one certificate", peer, one, "",
       "failed to load identity " + q +
           "/one.cert\": cert chain length error: identity chain "
           "does not contain a CA certificate"},
      {"damaged second certificate", peer, broken, "",
       "failed to load identity " + q +
           "/broken.cert\": unable to parse: unable to parse "
           "certificate at index 1"},
      {"backslash doubled", peer, weird, "",
       "failed to load identity " + q +
           "/we\\\\ird.cert\": cert chain length error: identity "
           "chain does not contain a CA certificate"},
      {"identity key with another label", full, good, rsa,
       "failed to load identity " + q + "/good.cert\", " + q +
           "/rsa.key\": unable to parse: can "
           "not parse private key from PEM block labeled \"RSA PRIVATE KEY\""},
      {"CA key with another label", full_ca, ca, rsa,
       "unable to parse: can not parse private key from PEM block labeled \"RSA PRIVATE KEY\""},
      {"CA key without PEM", full_ca, ca, nopem, "unable to parse: could not parse PEM encoding"},
      {"missing CA key", full_ca, ca, missing, "file or directory not found error: ", true},
      {"missing CA cert", peer_ca, missing, "", "file or directory not found error: ", true},
      {"missing identity key", full, one, missing, "file or directory not found error: ", true},
      {"CA file without certificates", peer_ca, empty, "",
       "failed to load identity " + q +
           "/empty.cert\": cert chain length error: file contains "
           "no certificate"},
      {"unknown identity version", peer_ca, TestPKI::Path("v1.cert"), "",
       "identity error: node ID version error: unknown version"},
  };
  for (const Case& c : cases) {
    auto r = c.load(c.cert, c.key);
    ASSERT_FALSE(r.has_value()) << c.name;
    std::string got = r.error().String();
    if (c.want_prefix) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
  auto r = FullCAConfig{ca, missing}.Load();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), certs::ErrNotExist));
  auto v1 = PeerCAConfig{TestPKI::Path("v1.cert")}.Load();
  ASSERT_FALSE(v1.has_value());
  EXPECT_TRUE(Is(v1.error(), Error));
  EXPECT_TRUE(Is(v1.error(), nodeid::ErrVersion));
}

}  // namespace
}  // namespace moxel::identity
