#include "certs/verify.h"

#include <gtest/gtest.h>

#include "certs/create.h"
#include "certs/errors.h"
#include "certs/template.h"
#include "certs/tls_cert.h"
#include "crypto/errors.h"

namespace moxel::certs {
namespace {

struct Node {
  crypto::PrivateKey key;
  crypto::Certificate cert;
};

crypto::PublicKey PublicOf(const crypto::PrivateKey& k) { return *crypto::PublicKeyFromPrivate(k); }

Node SelfSignedCA() {
  Node n{*crypto::GeneratePrivateKey(), {}};
  n.cert = *CreateSelfSignedCertificate(n.key, *CATemplate());
  return n;
}

Node Issued(const Node& issuer, bool ca) {
  Node n{*crypto::GeneratePrivateKey(), {}};
  auto tmpl = ca ? CATemplate() : LeafTemplate();
  n.cert = *CreateCertificate(PublicOf(n.key), issuer.key, *tmpl, issuer.cert);
  return n;
}

std::vector<std::vector<uint8_t>> Raw(const std::vector<crypto::Certificate>& chain) {
  std::vector<std::vector<uint8_t>> raw;
  for (const auto& c : chain) raw.emplace_back(c.Raw().begin(), c.Raw().end());
  return raw;
}

class PeerChecks : public ::testing::Test {
 protected:
  Node ca = SelfSignedCA();
  Node other = SelfSignedCA();
  Node leaf = Issued(ca, false);
  Node root = SelfSignedCA();
  Node intermediate = Issued(root, true);  // signed outside any chain it ends
  Node leaf_of_intermediate = Issued(intermediate, false);
};

TEST_F(PeerChecks, ChainSignatures) {
  const std::string broken =
      "tls peer certificate verification error: certificate chain signature verification failed: "
      "signature verification error: signature is not valid";
  struct Case {
    std::string name;
    std::vector<crypto::Certificate> chain;
    std::string want;
  } cases[] = {
      {"leaf and its CA", {leaf.cert, ca.cert}, ""},
      {"leaf and another CA", {leaf.cert, other.cert}, broken},
      {"lone leaf", {leaf.cert}, broken},
      {"lone self-signed CA", {ca.cert}, ""},
      {"last link signed outside", {leaf_of_intermediate.cert, intermediate.cert}, broken},
      {"full chain to the root", {leaf_of_intermediate.cert, intermediate.cert, root.cert}, ""},
      {"empty", {}, ""},
  };
  auto check = VerifyPeerFunc({VerifyPeerCertChains});
  for (const auto& c : cases) {
    Error err = check(Raw(c.chain), {});
    EXPECT_EQ(err.String(), c.want) << c.name;
    if (err) {
      EXPECT_TRUE(Is(err, ErrVerifyPeerCert)) << c.name;
      EXPECT_TRUE(Is(err, ErrVerifyCertificateChain)) << c.name;
      EXPECT_FALSE(err.Temporary()) << c.name;
    }
  }
}

TEST_F(PeerChecks, Whitelist) {
  std::vector<crypto::Certificate> chain = {leaf_of_intermediate.cert, intermediate.cert};
  struct Case {
    std::string name;
    std::optional<std::vector<crypto::Certificate>> whitelist;
    std::string want;
  } cases[] = {
      {"issuer listed", std::vector<crypto::Certificate>{other.cert, root.cert}, ""},
      {"issuer not listed", std::vector<crypto::Certificate>{other.cert},
       "tls peer certificate verification error: not signed by any CA in the whitelist: CA cert"},
      {"empty list", std::vector<crypto::Certificate>{},
       "tls peer certificate verification error: not signed by any CA in the whitelist: CA cert"},
      {"no list", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    PeerCertVerificationFunc whitelist = VerifyCAWhitelist(c.whitelist);
    EXPECT_EQ(static_cast<bool>(whitelist), c.whitelist.has_value()) << c.name;
    Error err = VerifyPeerFunc({whitelist})(Raw(chain), {});
    EXPECT_EQ(err.String(), c.want) << c.name;
    EXPECT_FALSE(err.Temporary());
  }
  // A peer without a CA certificate is refused before the whitelist is consulted.
  Error lone = VerifyPeerFunc({VerifyCAWhitelist(std::vector<crypto::Certificate>{root.cert})})(
      Raw({leaf.cert}), {});
  EXPECT_TRUE(Is(lone, crypto::ErrChainLength));
  EXPECT_TRUE(Is(lone, ErrVerifyPeerCert));
}

TEST_F(PeerChecks, UnparsableCertificateAndOrderOfChecks) {
  auto raw = Raw({leaf.cert, ca.cert, ca.cert});
  raw[2] = {0x30, 0x03, 0x02, 0x01, 0x01};
  int calls = 0;
  PeerCertVerificationFunc counting = [&](const auto&, const auto&) {
    calls++;
    return Error();
  };
  Error err = VerifyPeerFunc({counting, VerifyPeerCertChains})(raw, {});
  EXPECT_EQ(err.String(),
            "tls peer certificate verification error: unable to parse: unable to parse "
            "certificate at index 2");
  EXPECT_TRUE(Is(err, crypto::ErrParse));
  EXPECT_FALSE(err.Temporary());
  EXPECT_EQ(calls, 0);

  // The first failing check ends the run; absent checks are skipped.
  PeerCertVerificationFunc failing = [](const auto&, const auto&) { return Error::Msg("first"); };
  err = VerifyPeerFunc({nullptr, counting, failing, counting})(Raw({leaf.cert, ca.cert}), {});
  EXPECT_EQ(err.String(), "tls peer certificate verification error: first");
  EXPECT_EQ(calls, 1);
}

TEST_F(PeerChecks, TLSCert) {
  auto raw = Raw({leaf.cert, ca.cert});
  auto with_leaf = TLSCert(raw, leaf.cert, leaf.key);
  ASSERT_TRUE(with_leaf.has_value());
  EXPECT_EQ(with_leaf->Leaf, leaf.cert);
  EXPECT_EQ(with_leaf->Certificate, raw);
  EXPECT_EQ(with_leaf->PrivateKey.get(), leaf.key.get());
  auto parsed = TLSCert(raw, std::nullopt, leaf.key);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->Leaf, leaf.cert);
  EXPECT_FALSE(TLSCert({}, std::nullopt, leaf.key).has_value());
  EXPECT_FALSE(TLSCert({{1, 2, 3}}, std::nullopt, leaf.key).has_value());
}

}  // namespace
}  // namespace moxel::certs
