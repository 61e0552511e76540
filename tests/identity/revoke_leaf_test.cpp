#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/key.h"
#include "extensions/revocation.h"
#include "identity/config.h"
#include "identity/records.h"
#include "revoke_support.h"
#include "support/files.h"
#include "support/process.h"
#include "support/test_pki.h"

namespace moxel::identity {
namespace {

using moxel::testing::Bytes;
using moxel::testing::DecodeRevocation;
using moxel::testing::KeyHash;
using moxel::testing::LoadTestCA;
using moxel::testing::TestPKI;

std::vector<uint8_t> PublicSPKI(const crypto::PrivateKey& key) {
  auto pub = crypto::PublicKeyFromPrivate(key);
  EXPECT_TRUE(pub.has_value());
  auto der = crypto::MarshalPKIXPublicKey(*pub);
  EXPECT_TRUE(der.has_value());
  return *der;
}

TEST(RevokeTest, IdentityLeaf) {
  auto ca = std::make_shared<FullCertificateAuthority>(LoadTestCA("ca.cert", "ca.key"));
  auto made = ca->NewIdentity();
  ASSERT_TRUE(made.has_value()) << made.error().String();
  auto id = std::make_shared<FullIdentity>(*made);
  crypto::Certificate old_leaf = id->Leaf;
  ManageableFullIdentity m = NewManageableFullIdentity(id, ca);

  ASSERT_FALSE(m.Revoke());
  // The change is seen through the shared identity.
  const crypto::Certificate& leaf = id->Leaf;
  EXPECT_NE(Bytes(leaf.RawSubjectPublicKeyInfo()), Bytes(old_leaf.RawSubjectPublicKeyInfo()));
  EXPECT_EQ(Bytes(leaf.RawSubjectPublicKeyInfo()), PublicSPKI(id->Key));
  EXPECT_FALSE(leaf.CheckSignatureFrom(ca->Cert));
  EXPECT_EQ(id->ID, ca->ID);
  EXPECT_EQ(Bytes(id->CA.Raw()), Bytes(ca->Cert.Raw()));

  const crypto::Extension* revocation = nullptr;
  for (const crypto::Extension& e : leaf.Extensions()) {
    if (e.id == "2.999.1.2") revocation = &e;
  }
  ASSERT_NE(revocation, nullptr);
  extensions::Revocation rev = DecodeRevocation(*revocation);
  EXPECT_EQ(rev.KeyHash, KeyHash(old_leaf));
  EXPECT_FALSE(rev.Verify(ca->Cert));
  EXPECT_EQ(m.Chain().size(), 2u);
}

}  // namespace
}  // namespace moxel::identity
