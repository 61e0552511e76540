#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/key.h"
#include "extensions/errors.h"
#include "extensions/revocation.h"
#include "identity/config.h"
#include "identity/node_id.h"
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

TEST(RevokeTest, SelfSignedCA) {
  FullCertificateAuthority ca = LoadTestCA("ca.cert", "ca.key");
  crypto::Certificate before = ca.Cert;
  nodeid::NodeID id = ca.ID;

  ASSERT_FALSE(ca.Revoke());
  const crypto::Certificate& once = ca.Cert;
  EXPECT_EQ(Bytes(once.RawSerialNumber()), Bytes(before.RawSerialNumber()));
  EXPECT_EQ(Bytes(once.RawSubjectPublicKeyInfo()), Bytes(before.RawSubjectPublicKeyInfo()));
  EXPECT_EQ(Bytes(once.RawSubject()), Bytes(before.RawSubject()));
  EXPECT_FALSE(once.CheckSignatureFrom(once)) << "still self-signed";
  ASSERT_EQ(once.Extensions().size(), before.Extensions().size() + 1);
  extensions::Revocation first = DecodeRevocation(once.Extensions()[0]);
  EXPECT_EQ(first.KeyHash, KeyHash(before));
  EXPECT_FALSE(first.Verify(once));
  for (size_t i = 0; i < before.Extensions().size(); ++i) {
    EXPECT_EQ(once.Extensions()[i + 1], before.Extensions()[i]) << i;
  }
  EXPECT_EQ(ca.ID, id);
  auto from_cert = NodeIDFromCert(ca.Cert);
  ASSERT_TRUE(from_cert.has_value());
  EXPECT_EQ(*from_cert, id);

  // A second revocation takes the place of the first: a certificate carries an extension once.
  crypto::Extension older = once.Extensions()[0];
  ASSERT_FALSE(ca.Revoke());
  ASSERT_EQ(ca.Cert.Extensions().size(), before.Extensions().size() + 1);
  EXPECT_NE(ca.Cert.Extensions()[0], older);
  EXPECT_GE(DecodeRevocation(ca.Cert.Extensions()[0]).Timestamp, first.Timestamp);
  for (size_t i = 0; i < before.Extensions().size(); ++i) {
    EXPECT_EQ(ca.Cert.Extensions()[i + 1], before.Extensions()[i]) << i;
  }
}

TEST(RevokeTest, CAWithParentCannotBeRevoked) {
  FullCertificateAuthority ca = LoadTestCA("sub.cert", "sub.key");
  ca.RestChain = {LoadTestCA("root.cert", "root.key").Cert};
  crypto::Certificate before = ca.Cert;
  moxel::Error err = ca.Revoke();
  EXPECT_EQ(err.String(), "adding extensions requires parent certificate's private key");
  EXPECT_EQ(Bytes(ca.Cert.Raw()), Bytes(before.Raw()));
}

TEST(RevokeTest, AddExtensionRefusesRepeatsAmongTheNewOnes) {
  FullCertificateAuthority ca = LoadTestCA("ca.cert", "ca.key");
  crypto::Certificate before = ca.Cert;
  std::vector<crypto::Extension> twice = {{"1.2.3.4", false, {1}}, {"1.2.3.4", false, {2}}};
  EXPECT_TRUE(Is(ca.AddExtension(twice), extensions::Error));
  EXPECT_EQ(Bytes(ca.Cert.Raw()), Bytes(before.Raw()));
}

TEST(RevokeTest, SignKeepsTheCertificatesKey) {
  FullCertificateAuthority ca = LoadTestCA("ca.cert", "ca.key");
  FullCertificateAuthority other = LoadTestCA("root.cert", "root.key");
  auto leaf = other.Sign(LoadTestCA("sub.cert", "sub.key").Cert);
  ASSERT_TRUE(leaf.has_value()) << leaf.error().String();
  auto resigned = ca.Sign(*leaf);
  ASSERT_TRUE(resigned.has_value()) << resigned.error().String();
  EXPECT_FALSE(resigned->CheckSignatureFrom(ca.Cert));
  EXPECT_TRUE(resigned->CheckSignatureFrom(other.Cert));
  EXPECT_EQ(Bytes(resigned->RawSubjectPublicKeyInfo()), Bytes(leaf->RawSubjectPublicKeyInfo()));
}

}  // namespace
}  // namespace moxel::identity
