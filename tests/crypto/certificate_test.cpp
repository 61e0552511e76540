/*
 * Checks the parsing of X.509 certificates and their signatures against outside tools. Each test
 * has the openssl command line make fresh P-256 keys and certificates in a temporary directory,
 * then loads them through Certificate::Parse, CertsFromPEM or FromX509. One test compares the
 * parsed fields with what Python's cryptography package reads from the same DER; the others cover
 * damaged input, which parent may have signed a child, and taking over an OpenSSL object. The
 * commands depend on their order, since a certificate needs the key file written before it.
 */
#include "crypto/certificate.h"

#include <gtest/gtest.h>

#include "crypto/pem.h"
#include "crypto/sign.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::crypto {
namespace {

using testing::ReadBytes;
using testing::RunShell;
using testing::TempDir;

// The text must match Python's bytes.hex(), two lower-case digits per byte, because both are
// compared as strings below.
std::string Hex(std::span<const uint8_t> b) { return Format("%x", b); }

TEST(Certificate, ParsesFieldsOfAnOpenSSLCertificate) {
  TempDir dir;
  ASSERT_EQ(RunShell("openssl ecparam -name prime256v1 -genkey -noout -out " + dir.File("k")), 0);
  // Key usage is marked critical and the extra extension is not, so both states of that mark are
  // covered. DER:00 makes the extension's value a single zero byte.
  ASSERT_EQ(RunShell("openssl req -x509 -new -key " + dir.File("k") +
                     " -subj /O=Moxel -days 1 -addext 2.999.2.1=DER:00 -addext "
                     "'keyUsage=critical,keyCertSign' -outform DER -out " +
                     dir.File("c.der")),
            0);
  auto der = ReadBytes(dir.File("c.der"));
  auto cert = Certificate::Parse(der);
  ASSERT_TRUE(cert.has_value()) << cert.error().String();
  EXPECT_TRUE(std::equal(der.begin(), der.end(), cert->Raw().begin(), cert->Raw().end()));
  EXPECT_EQ(cert->Subject(), "O=Moxel");
  EXPECT_EQ(cert->Issuer(), "O=Moxel");
  EXPECT_EQ(cert->Version(), 3);
  EXPECT_EQ(cert->SignatureAlgorithm(), "1.2.840.10045.4.3.2");
  EXPECT_EQ(cert->Key().TypeName(), "EcdsaPublicKey");
  // The command asks for no basic constraints; they come from the extensions that openssl's stock
  // configuration adds for req -x509.
  EXPECT_TRUE(cert->IsCA());
  EXPECT_EQ(cert->KeyUsageBits(), uint32_t{kKeyUsageCertSign});

  // Independent reading of the same bytes.
  std::string py;
  // The script prints five lines: signed part, signature, public key, serial number and extension
  // list. The expected text below must keep this order.
  ASSERT_EQ(RunShell("python3 -c \"import sys; from cryptography import x509; "
                     "from cryptography.hazmat.primitives import serialization as s; "
                     "c = x509.load_der_x509_certificate(open(sys.argv[1],'rb').read()); "
                     "print(c.tbs_certificate_bytes.hex()); print(c.signature.hex()); "
                     "print(c.public_key().public_bytes(s.Encoding.DER, "
                     "s.PublicFormat.SubjectPublicKeyInfo).hex()); "
                     "print(format(c.serial_number, 'x')); "
                     "print(','.join(e.oid.dotted_string + ('!' if e.critical else '') "
                     "for e in c.extensions))\" " +
                         dir.File("c.der"),
                     &py),
            0);
  // Python prints the serial as a number, without leading zeros, while the raw bytes can start
  // with some: 00 9a gives "009a", which is trimmed to "9a".
  std::string serial_hex = Hex(cert->RawSerialNumber());
  while (serial_hex.starts_with("0")) serial_hex.erase(0, 1);
  std::string exts;
  for (const auto& e : cert->Extensions()) {
    // The same form as the script's join: ids in certificate order, an exclamation mark after a
    // critical one, commas between them.
    exts += (exts.empty() ? "" : ",") + e.id + (e.critical ? "!" : "");
  }
  EXPECT_EQ(py, Hex(cert->RawTBSCertificate()) + "\n" + Hex(cert->Signature()) + "\n" +
                    Hex(cert->RawSubjectPublicKeyInfo()) + "\n" + serial_hex + "\n" + exts + "\n");
  const Extension* version = nullptr;
  for (const auto& e : cert->Extensions()) {
    if (e.id == "2.999.2.1") version = &e;
  }
  ASSERT_NE(version, nullptr);
  EXPECT_FALSE(version->critical);
  EXPECT_EQ(version->value, std::vector<uint8_t>{0x00});

  // The to-be-signed bytes and the signature are what the key signed.
  EXPECT_TRUE(
      HashAndVerifySignature(cert->Key(), cert->RawTBSCertificate(), cert->Signature()).ok());
  // A self-signed certificate is its own parent. It passes as one because it is a CA and its key
  // usage includes certificate signing.
  EXPECT_TRUE(cert->CheckSignatureFrom(*cert).ok());
  // Encoding the parsed key again must give the very bytes held in the certificate, both from the
  // general encoder and from the fixed-size P-256 one.
  auto der_back = MarshalPKIXPublicKey(cert->Key());
  ASSERT_TRUE(der_back.has_value());
  EXPECT_EQ(Hex(*der_back), Hex(cert->RawSubjectPublicKeyInfo()));
  std::array<uint8_t, kP256SPKISize> fixed;
  ASSERT_TRUE(MarshalP256PublicKey(cert->Key(), fixed));
  EXPECT_EQ(Hex(fixed), Hex(cert->RawSubjectPublicKeyInfo()));
}

TEST(Certificate, RefusesDamagedInput) {
  TempDir dir;
  ASSERT_EQ(
      RunShell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " +
               dir.File("k") + " -subj /O=Moxel -days 1 -outform DER -out " + dir.File("c.der")),
      0);
  auto der = ReadBytes(dir.File("c.der"));
  // The undamaged bytes must parse, or the refusals below would prove nothing.
  ASSERT_TRUE(Certificate::Parse(der).has_value());
  std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x30},
      std::vector<uint8_t>(der.begin(), der.end() - 1),
      [&] {
        auto d = der;
        d.push_back(0);
        return d;
      }(),
      [&] {
        auto d = der;
        // In a DER certificate of 256 to 65535 bytes this byte is 0x82, meaning that two length
        // bytes follow. The flip makes it 0x83, so the first content byte is read as part of the
        // length.
        d[1] ^= 0x01;  // outer length off by one
        return d;
      }(),
  };
  for (const auto& b : bad) EXPECT_FALSE(Certificate::Parse(b).has_value()) << b.size();

  // A default-constructed certificate holds no object, yet its accessors must still answer, with
  // empty results.
  Certificate empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_TRUE(empty.Raw().empty());
  EXPECT_TRUE(empty.Extensions().empty());
}

// All certificates here carry the name O=Moxel, so issuer and subject match for every pair, and
// only the keys and the right to sign can decide the outcome.
TEST(Certificate, CheckSignatureFromNeedsASigningParent) {
  TempDir dir;
  for (const char* name : {"ca", "leaf", "other"}) {
    ASSERT_EQ(RunShell(std::string("openssl ecparam -name prime256v1 -genkey -noout -out ") +
                       dir.File(name)),
              0);
  }
  ASSERT_EQ(RunShell("openssl req -x509 -new -key " + dir.File("ca") +
                     " -subj /O=Moxel -days 1 -out " + dir.File("ca.pem")),
            0);
  ASSERT_EQ(RunShell("openssl req -new -key " + dir.File("leaf") + " -subj /O=Moxel -out " +
                     dir.File("leaf.csr")),
            0);
  // No extension file is given, so the leaf gets no basic constraints; the last check relies on
  // that.
  ASSERT_EQ(RunShell("openssl x509 -req -in " + dir.File("leaf.csr") + " -CA " +
                     dir.File("ca.pem") + " -CAkey " + dir.File("ca") +
                     " -CAcreateserial -days 1 -out " + dir.File("leaf.pem")),
            0);
  ASSERT_EQ(RunShell("openssl req -x509 -new -key " + dir.File("other") +
                     " -subj /O=Moxel -days 1 -out " + dir.File("other.pem")),
            0);
  auto ca = CertsFromPEM(ReadBytes(dir.File("ca.pem")));
  auto leaf = CertsFromPEM(ReadBytes(dir.File("leaf.pem")));
  auto other = CertsFromPEM(ReadBytes(dir.File("other.pem")));
  ASSERT_TRUE(ca && leaf && other);
  EXPECT_TRUE((*leaf)[0].CheckSignatureFrom((*ca)[0]).ok());
  // This parent is a CA with the expected name but another key, so the failure comes from the
  // signature itself.
  EXPECT_EQ((*leaf)[0].CheckSignatureFrom((*other)[0]).String(),
            "signature verification error: signature is not valid");
  // A version 3 certificate without basic constraints may not sign.
  EXPECT_FALSE((*ca)[0].CheckSignatureFrom((*leaf)[0]).ok());
}


// A certificate taken over from an OpenSSL object (as a TLS handshake parsed it) reads exactly
// as one parsed from its DER, key included, and shares that object.
TEST(Certificate, FromX509MatchesParse) {
  TempDir dir;
  ASSERT_EQ(RunShell("openssl ecparam -name prime256v1 -genkey -noout -out " + dir.File("k")), 0);
  ASSERT_EQ(RunShell("openssl req -x509 -new -key " + dir.File("k") +
                  " -subj /O=Moxel -days 1 -addext 2.999.2.1=DER:00 -outform DER -out " +
                  dir.File("c.der")),
            0);
  auto der = ReadBytes(dir.File("c.der"));
  auto parsed = Certificate::Parse(der);
  ASSERT_TRUE(parsed) << parsed.error().String();
  auto taken = Certificate::FromX509(parsed->get());
  ASSERT_TRUE(taken) << taken.error().String();
  EXPECT_EQ(*taken, *parsed);
  // Equal pointers show that the X509 object is shared and not copied.
  EXPECT_EQ(taken->get(), parsed->get());
  EXPECT_EQ(Hex(taken->RawTBSCertificate()), Hex(parsed->RawTBSCertificate()));
  EXPECT_EQ(Hex(taken->Signature()), Hex(parsed->Signature()));
  EXPECT_EQ(taken->Extensions(), parsed->Extensions());
  EXPECT_TRUE(taken->Key().Equal(parsed->Key()));
  // The result converts to true when it holds an error, so false means that the signature
  // verified.
  EXPECT_FALSE(taken->CheckSignatureFrom(*parsed));
  // A null pointer must give an error result.
  EXPECT_FALSE(Certificate::FromX509(nullptr));
}

}  // namespace
}  // namespace moxel::crypto
