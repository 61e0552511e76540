#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "crypto/key.h"
#include "extensions/errors.h"
#include "extensions/revocation.h"
#include "identity/config.h"
#include "identity/node_id.h"
#include "identity/records.h"
#include "test_pki.h"

namespace moxel::identity {
namespace {

using moxel::testing::TestPKI;

std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> KeyHash(const crypto::Certificate& c) {
  auto d = crypto::DoubleSha256(c.RawSubjectPublicKeyInfo());
  return {d.begin(), d.end()};
}

extensions::Revocation Decode(const crypto::Extension& ext) {
  extensions::Revocation rev;
  EXPECT_EQ(ext.id, "2.999.1.2");
  EXPECT_FALSE(ext.critical);
  EXPECT_FALSE(rev.Unmarshal(ext.value));
  return rev;
}

FullCertificateAuthority LoadCA(const std::string& cert, const std::string& key) {
  auto ca = FullCAConfig{TestPKI::Path(cert), TestPKI::Path(key)}.Load();
  EXPECT_TRUE(ca.has_value()) << ca.error().String();
  return *ca;
}

TEST(RevokeTest, SelfSignedCA) {
  FullCertificateAuthority ca = LoadCA("ca.cert", "ca.key");
  crypto::Certificate before = ca.Cert;
  nodeid::NodeID id = ca.ID;

  ASSERT_FALSE(ca.Revoke());
  const crypto::Certificate& once = ca.Cert;
  EXPECT_EQ(Bytes(once.RawSerialNumber()), Bytes(before.RawSerialNumber()));
  EXPECT_EQ(Bytes(once.RawSubjectPublicKeyInfo()), Bytes(before.RawSubjectPublicKeyInfo()));
  EXPECT_EQ(Bytes(once.RawSubject()), Bytes(before.RawSubject()));
  EXPECT_FALSE(once.CheckSignatureFrom(once)) << "still self-signed";
  ASSERT_EQ(once.Extensions().size(), before.Extensions().size() + 1);
  extensions::Revocation first = Decode(once.Extensions()[0]);
  EXPECT_EQ(first.KeyHash, KeyHash(before));
  EXPECT_FALSE(first.Verify(once));
  for (size_t i = 0; i < before.Extensions().size(); ++i) {
    EXPECT_EQ(once.Extensions()[i + 1], before.Extensions()[i]) << i;
  }
  EXPECT_EQ(ca.ID, id);
  auto from_cert = NodeIDFromCert(ca.Cert);
  ASSERT_TRUE(from_cert.has_value());
  EXPECT_EQ(*from_cert, id);

  // A second revocation goes in front of the first.
  crypto::Extension older = once.Extensions()[0];
  ASSERT_FALSE(ca.Revoke());
  ASSERT_EQ(ca.Cert.Extensions().size(), before.Extensions().size() + 2);
  EXPECT_EQ(ca.Cert.Extensions()[1], older);
  EXPECT_GE(Decode(ca.Cert.Extensions()[0]).Timestamp, first.Timestamp);
}

TEST(RevokeTest, CAWithParentCannotBeRevoked) {
  FullCertificateAuthority ca = LoadCA("sub.cert", "sub.key");
  ca.RestChain = {LoadCA("root.cert", "root.key").Cert};
  crypto::Certificate before = ca.Cert;
  moxel::Error err = ca.Revoke();
  EXPECT_EQ(err.String(), "adding extensions requires parent certificate's private key");
  EXPECT_EQ(Bytes(ca.Cert.Raw()), Bytes(before.Raw()));
}

TEST(RevokeTest, AddExtensionRefusesRepeatsAmongTheNewOnes) {
  FullCertificateAuthority ca = LoadCA("ca.cert", "ca.key");
  crypto::Certificate before = ca.Cert;
  std::vector<crypto::Extension> twice = {{"1.2.3.4", false, {1}}, {"1.2.3.4", false, {2}}};
  EXPECT_TRUE(Is(ca.AddExtension(twice), extensions::Error));
  EXPECT_EQ(Bytes(ca.Cert.Raw()), Bytes(before.Raw()));
}

TEST(RevokeTest, SignKeepsTheCertificatesKey) {
  FullCertificateAuthority ca = LoadCA("ca.cert", "ca.key");
  FullCertificateAuthority other = LoadCA("root.cert", "root.key");
  auto leaf = other.Sign(LoadCA("sub.cert", "sub.key").Cert);
  ASSERT_TRUE(leaf.has_value()) << leaf.error().String();
  auto resigned = ca.Sign(*leaf);
  ASSERT_TRUE(resigned.has_value()) << resigned.error().String();
  EXPECT_FALSE(resigned->CheckSignatureFrom(ca.Cert));
  EXPECT_TRUE(resigned->CheckSignatureFrom(other.Cert));
  EXPECT_EQ(Bytes(resigned->RawSubjectPublicKeyInfo()), Bytes(leaf->RawSubjectPublicKeyInfo()));
}

}  // namespace
}  // namespace moxel::identity
