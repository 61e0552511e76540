#include "certs/create.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <set>

#include "certs/chain.h"
#include "certs/public_key_hash.h"
#include "certs/template.h"
#include "crypto/pem.h"
#include "crypto/sign.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::certs {
namespace {

using testing::RunShell;
using testing::TempDir;

crypto::PrivateKey NewKey() { return *crypto::GeneratePrivateKey(); }
crypto::PublicKey PublicOf(const crypto::PrivateKey& k) { return *crypto::PublicKeyFromPrivate(k); }
std::string Hex(std::span<const uint8_t> b) { return Format("%x", b); }

struct Pair {
  crypto::PrivateKey key;
  crypto::Certificate cert;
};

Pair NewCA(std::vector<crypto::Extension> extra = {}) {
  Pair p{NewKey(), {}};
  auto tmpl = CATemplate();
  EXPECT_TRUE(tmpl.has_value());
  tmpl->ExtraExtensions = std::move(extra);
  auto cert = CreateSelfSignedCertificate(p.key, *tmpl);
  EXPECT_TRUE(cert.has_value()) << cert.error().String();
  p.cert = *cert;
  return p;
}

Pair NewLeaf(const Pair& ca) {
  Pair p{NewKey(), {}};
  auto tmpl = LeafTemplate();
  EXPECT_TRUE(tmpl.has_value());
  auto cert = CreateCertificate(PublicOf(p.key), ca.key, *tmpl, ca.cert);
  EXPECT_TRUE(cert.has_value()) << cert.error().String();
  p.cert = *cert;
  return p;
}

std::string WritePEM(const TempDir& dir, const std::string& name,
                     std::vector<crypto::Certificate> chain) {
  auto bytes = ChainBytes(chain);
  EXPECT_TRUE(bytes.has_value());
  testing::WriteFile(dir.File(name), *bytes);
  return dir.File(name);
}

// Extension identifiers, critical flags and values, as Python's cryptography reads them.
const char kPythonFields[] =
    "python3 -c \"import sys; from cryptography import x509; "
    "c = x509.load_pem_x509_certificate(open(sys.argv[1],'rb').read()); "
    "print(c.version.name, c.subject.rfc4514_string(), c.issuer.rfc4514_string(), "
    "c.serial_number < 2**128, c.signature_algorithm_oid.dotted_string); "
    "print(c.not_valid_before.isoformat(), c.not_valid_after.isoformat()); "
    "[print(e.oid.dotted_string, e.critical, e.value.public_bytes().hex() "
    "if hasattr(e.value, 'public_bytes') else e.value.value.hex()) for e in c.extensions]\" ";

TEST(CreateCertificate, CAFromTemplateHasExactlyTheFields) {
  TempDir dir;
  Pair ca = NewCA({crypto::Extension{"2.999.2.1", false, {0}}});
  EXPECT_EQ(ca.cert.Subject(), "O=Moxel");
  EXPECT_EQ(ca.cert.Issuer(), "O=Moxel");
  EXPECT_TRUE(ca.cert.IsCA());
  std::string py;
  ASSERT_EQ(RunShell(kPythonFields + WritePEM(dir, "ca.pem", {ca.cert}), &py), 0);
  EXPECT_EQ(py,
            "v3 O=Moxel O=Moxel True 1.2.840.10045.4.3.2\n"
            "0001-01-01T00:00:00 0001-01-01T00:00:00\n"
            "2.5.29.15 True 03020204\n"
            "2.5.29.37 False 300a06082b06010505070301\n"
            "2.5.29.19 True 30030101ff\n"
            "2.999.2.1 False 00\n");
  std::string text;
  ASSERT_EQ(RunShell("openssl x509 -noout -text -in " + dir.File("ca.pem"), &text), 0);
  for (const char* want :
       {"Issuer: O = Moxel", "Subject: O = Moxel", "Not Before: Jan  1 00:00:00 1 GMT",
        "Certificate Sign", "TLS Web Server Authentication", "CA:TRUE",
        "Signature Algorithm: ecdsa-with-SHA256"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("Key Identifier"), std::string::npos);
  EXPECT_EQ(text.find("pathlen"), std::string::npos);
  // Validity is the zero instant as GeneralizedTime.
  EXPECT_EQ(Hex(ca.cert.RawNotBefore()), "180f30303031303130313030303030305a");
  EXPECT_EQ(Hex(ca.cert.RawNotAfter()), "180f30303031303130313030303030305a");
}

TEST(CreateCertificate, LeafSignedByCA) {
  TempDir dir;
  Pair ca = NewCA();
  Pair leaf = NewLeaf(ca);
  EXPECT_TRUE(leaf.cert.CheckSignatureFrom(ca.cert).ok());
  EXPECT_TRUE(leaf.cert.Key().Equal(PublicOf(leaf.key)));
  std::string py;
  ASSERT_EQ(RunShell(kPythonFields + WritePEM(dir, "leaf.pem", {leaf.cert}), &py), 0);
  EXPECT_EQ(py,
            "v3 O=Moxel O=Moxel True 1.2.840.10045.4.3.2\n"
            "0001-01-01T00:00:00 0001-01-01T00:00:00\n"
            "2.5.29.15 True 030205a0\n"
            "2.5.29.37 False 301406082b0601050507030106082b06010505070302\n"
            "2.5.29.19 True 3000\n");
  // Python's cryptography checks the issuer name and the signature. (The openssl tool's chain
  // builder cannot tell leaf from CA here: both are named O=Moxel and carry no key identifiers.)
  WritePEM(dir, "ca.pem", {ca.cert});
  EXPECT_EQ(RunShell("python3 -c \"import sys; from cryptography import x509; "
                     "l = lambda p: x509.load_pem_x509_certificate(open(p,'rb').read()); "
                     "l(sys.argv[1]).verify_directly_issued_by(l(sys.argv[2]))\" " +
                     dir.File("leaf.pem") + " " + dir.File("ca.pem")),
            0);
}

// The to-be-signed part of a made certificate is byte for byte what OpenSSL writes when it is
// given the key itself (X509_set_pubkey), for P-256 keys and for others, and the certificate
// made is whole for OpenSSL: its key, its signature, its use in TLS.
TEST(CreateCertificate, PublicKeyEncodedAsOpenSSLEncodesIt) {
  Pair ca = NewCA();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> rsa(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_NE(rsa, nullptr);
  std::vector<crypto::PublicKey> keys;
  for (int i = 0; i < 20; i++) keys.push_back(PublicOf(NewKey()));
  EVP_PKEY_up_ref(rsa.get());
  keys.push_back(crypto::PublicKey(rsa.get()));
  for (const crypto::PublicKey& key : keys) {
    auto tmpl = LeafTemplate();
    ASSERT_TRUE(tmpl.has_value());
    auto cert = CreateCertificate(key, ca.key, *tmpl, ca.cert);
    ASSERT_TRUE(cert.has_value()) << cert.error().String();
    auto spki = crypto::MarshalPKIXPublicKey(key);
    ASSERT_TRUE(spki.has_value());
    EXPECT_EQ(Hex(cert->RawSubjectPublicKeyInfo()), Hex(*spki)) << key.TypeName();

    const unsigned char* p = cert->Raw().data();
    std::unique_ptr<X509, decltype(&X509_free)> theirs(
        d2i_X509(nullptr, &p, static_cast<long>(cert->Raw().size())), X509_free);
    ASSERT_NE(theirs, nullptr);
    ASSERT_EQ(X509_set_pubkey(theirs.get(), key.get()), 1);
    unsigned char* tbs = nullptr;
    int len = i2d_re_X509_tbs(theirs.get(), &tbs);
    ASSERT_GT(len, 0);
    EXPECT_EQ(Hex(cert->RawTBSCertificate()),
              Hex(std::span<const uint8_t>(tbs, static_cast<size_t>(len))));
    OPENSSL_free(tbs);

    EXPECT_TRUE(cert->Key().Equal(key)) << key.TypeName();
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert->get()), key.get()), 1) << key.TypeName();
    EXPECT_TRUE(cert->CheckSignatureFrom(ca.cert).ok()) << key.TypeName();
    EXPECT_EQ(cert->Subject(), "O=Moxel");
  }
  // A made certificate serves TLS as a parsed one does.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  EXPECT_EQ(SSL_CTX_use_certificate(tls.get(), ca.cert.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(tls.get(), ca.key.get()), 1);
}

TEST(CreateCertificate, ResigningPutsTheAddedExtensionFirst) {
  Pair ca = NewCA({crypto::Extension{"2.999.2.1", false, {0}}});
  Template tmpl = TemplateFromCertificate(ca.cert);
  crypto::Extension added{"2.999.1.2", false, {1, 2, 3}};
  tmpl.ExtraExtensions.push_back(added);
  auto resigned = CreateSelfSignedCertificate(ca.key, tmpl);
  ASSERT_TRUE(resigned.has_value()) << resigned.error().String();
  std::vector<crypto::Extension> want = {added};
  want.insert(want.end(), ca.cert.Extensions().begin(), ca.cert.Extensions().end());
  EXPECT_EQ(resigned->Extensions(), want);
  EXPECT_EQ(Hex(resigned->RawSerialNumber()), Hex(ca.cert.RawSerialNumber()));
  EXPECT_EQ(Hex(resigned->RawSubject()), Hex(ca.cert.RawSubject()));
  EXPECT_EQ(Hex(resigned->RawNotBefore()), Hex(ca.cert.RawNotBefore()));
  EXPECT_EQ(resigned->SignatureAlgorithm(), ca.cert.SignatureAlgorithm());
  EXPECT_TRUE(resigned->CheckSignatureFrom(*resigned).ok());

  // A leaf re-signed by its CA keeps the CA as issuer.
  Pair leaf = NewLeaf(ca);
  Template leaf_tmpl = TemplateFromCertificate(leaf.cert);
  leaf_tmpl.ExtraExtensions.push_back(added);
  auto leaf2 = CreateCertificate(leaf.cert.Key(), ca.key, leaf_tmpl, ca.cert);
  ASSERT_TRUE(leaf2.has_value());
  EXPECT_EQ(leaf2->Extensions().front(), added);
  EXPECT_EQ(leaf2->Extensions().size(), 4u);
  EXPECT_TRUE(leaf2->CheckSignatureFrom(ca.cert).ok());
}

TEST(CreateCertificate, SerialNumbersAreFreshAndMinimal) {
  std::set<std::vector<uint8_t>> seen;
  for (int i = 0; i < 300; i++) {
    auto s = NewSerialNumber();
    ASSERT_TRUE(s.has_value());
    ASSERT_FALSE(s->empty());
    EXPECT_LE(s->size(), 17u);
    EXPECT_EQ((*s)[0] & 0x80, 0);  // non-negative
    // Minimal: a leading zero octet only before a set top bit, 17 octets only then.
    EXPECT_FALSE(s->size() > 1 && (*s)[0] == 0 && !((*s)[1] & 0x80));
    EXPECT_TRUE(s->size() < 17 || (*s)[0] == 0);
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 300u);
}

TEST(CreateCertificate, SignerKinds) {
  TempDir dir;
  auto tmpl = CATemplate();
  ASSERT_TRUE(tmpl.has_value());
  ASSERT_EQ(RunShell("openssl genpkey -algorithm ed25519 -out " + dir.File("ed")), 0);
  auto ed = crypto::PrivateKeyFromPEM(testing::ReadBytes(dir.File("ed")));
  ASSERT_TRUE(ed.has_value());
  auto refused = CreateCertificate(PublicOf(NewKey()), *ed, *tmpl, *tmpl);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().String(),
            "can't sign certificate with signer key of type Ed25519PrivateKey");

  ASSERT_EQ(RunShell("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out " +
                     dir.File("rsa")),
            0);
  auto rsa = crypto::PrivateKeyFromPEM(testing::ReadBytes(dir.File("rsa")));
  ASSERT_TRUE(rsa.has_value());
  auto by_rsa = CreateSelfSignedCertificate(*rsa, *tmpl);
  ASSERT_TRUE(by_rsa.has_value()) << by_rsa.error().String();
  EXPECT_EQ(by_rsa->SignatureAlgorithm(), "1.2.840.113549.1.1.11");
  EXPECT_TRUE(by_rsa->CheckSignatureFrom(*by_rsa).ok());
}

TEST(Chain, WriteChainAndChainBytes) {
  Pair ca = NewCA();
  Pair leaf = NewLeaf(ca);
  auto empty = ChainBytes({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().String(), "expected at least one certificate for writing");
  std::vector<crypto::Certificate> chain = {leaf.cert, ca.cert};
  auto bytes = ChainBytes(chain);
  ASSERT_TRUE(bytes.has_value());
  std::string text(bytes->begin(), bytes->end());
  EXPECT_TRUE(text.starts_with("-----BEGIN CERTIFICATE-----\n"));
  auto back = crypto::CertsFromPEM(*bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, chain);
}

TEST(DoubleSHA256PublicKey, MatchesTheOpenSSLTool) {
  TempDir dir;
  Pair ca = NewCA();
  std::string file = WritePEM(dir, "ca.pem", {ca.cert});
  std::string out;
  ASSERT_EQ(
      RunShell("openssl x509 -in " + file +
                   " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 "
                   "-binary | openssl dgst -sha256 -r",
               &out),
      0);
  auto digest = DoubleSHA256PublicKey(ca.cert.Key());
  ASSERT_TRUE(digest.has_value());
  EXPECT_EQ(Hex(*digest) + " *stdin\n", out);

  // Keys without the fixed P-256 form go through the general encoder.
  ASSERT_EQ(RunShell("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out " +
                     dir.File("rsa")),
            0);
  auto rsa = crypto::PrivateKeyFromPEM(testing::ReadBytes(dir.File("rsa")));
  ASSERT_TRUE(rsa.has_value());
  auto pub = PublicOf(*rsa);
  auto rsa_digest = DoubleSHA256PublicKey(pub);
  ASSERT_TRUE(rsa_digest.has_value());
  EXPECT_EQ(*rsa_digest, crypto::DoubleSha256(*crypto::MarshalPKIXPublicKey(pub)));
  EXPECT_FALSE(DoubleSHA256PublicKey(crypto::PublicKey()).has_value());
}

}  // namespace
}  // namespace moxel::certs
