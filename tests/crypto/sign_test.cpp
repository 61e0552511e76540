/*
 * Signs data and digests with ECDSA and RSA keys, verifies the results, and pins the exact error
 * text for signatures and key kinds that are refused. ECDSA keys are generated in the process.
 * Ed25519 and RSA keys are made by the openssl command line tool in a TempDir and read back from
 * PEM and DER files, so those tests need the tool on the PATH. The RSA test also exchanges
 * signatures with the tool in both directions, which shows that the format is a shared one and not
 * merely consistent with itself.
 */
#include "crypto/sign.h"

#include <gtest/gtest.h>

#include "crypto/errors.h"
#include "crypto/hash.h"
#include "crypto/key.h"
#include "crypto/pem.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::crypto {
namespace {

using testing::AsBytes;
using testing::RunShell;
using testing::TempDir;

// ASSERT_TRUE works only in functions returning void, so helpers that return a value record a
// failure with EXPECT_TRUE.
PrivateKey NewKey() {
  auto key = GeneratePrivateKey();
  EXPECT_TRUE(key.has_value());
  return *key;
}

PublicKey PublicOf(const PrivateKey& key) {
  auto pub = PublicKeyFromPrivate(key);
  EXPECT_TRUE(pub.has_value());
  return *pub;
}

TEST(Sign, EcdsaRoundTripAndTamperedData) {
  PrivateKey key = NewKey();
  EXPECT_EQ(key.TypeName(), "EcdsaPrivateKey");
  PublicKey pub = PublicOf(key);
  EXPECT_EQ(pub.TypeName(), "EcdsaPublicKey");
  std::vector<uint8_t> data = {'h', 'e', 'l', 'l', 'o'};
  auto sig = HashAndSign(key, data);
  ASSERT_TRUE(sig.has_value()) << sig.error().String();
  EXPECT_TRUE(HashAndVerifySignature(pub, data, *sig).ok());

  // Flipping the lowest bit turns 'h' (0x68) into 'i' (0x69). The same flip further down restores
  // the data, so the last check can fail only because of the key.
  data[0] ^= 1;
  Error err = HashAndVerifySignature(pub, data, *sig);
  EXPECT_TRUE(Is(err, ErrVerifySignature));
  EXPECT_EQ(err.String(), "signature verification error: signature is not valid");

  // Another key's public half does not verify either.
  data[0] ^= 1;
  EXPECT_TRUE(Is(HashAndVerifySignature(PublicOf(NewKey()), data, *sig), ErrVerifySignature));
}

TEST(Sign, DigestFormsAgreeAndSignaturesAreRandomised) {
  PrivateKey key = NewKey();
  PublicKey pub = PublicOf(key);
  std::vector<uint8_t> data(1000, 0x5a);
  Digest digest = Sha256(data);
  auto a = SignWithoutHashing(key, digest);
  auto b = SignWithoutHashing(key, digest);
  ASSERT_TRUE(a && b);
  // Same key and same digest, yet different bytes: callers must not compare signatures to find out
  // whether the same thing was signed.
  EXPECT_NE(*a, *b);
  for (const auto& sig : {*a, *b}) {
    EXPECT_TRUE(VerifySignatureWithoutHashing(pub, digest, sig).ok());
    // Verifying from the 1000 bytes must arrive at the digest that was signed directly, which ties
    // the hashing functions to plain SHA-256.
    EXPECT_TRUE(HashAndVerifySignature(pub, data, sig).ok());
  }
}

TEST(Sign, EcdsaSignatureEncodings) {
  PrivateKey key = NewKey();
  PublicKey pub = PublicOf(key);
  Digest digest = Sha256(AsBytes("payload"));
  auto sig = SignWithoutHashing(key, digest);
  ASSERT_TRUE(sig.has_value());

  std::vector<uint8_t> trailing = *sig;
  // Bytes after the DER sequence are ignored, so one signature has many accepted byte forms. Code
  // that uses signature bytes as a unique key would be misled.
  trailing.insert(trailing.end(), {0xde, 0xad, 0xbe, 0xef});
  EXPECT_TRUE(VerifySignatureWithoutHashing(pub, digest, trailing).ok());

  // Only this prefix is compared for parse failures; the detail after the colon varies with the
  // input.
  const std::string unmarshal =
      "signature verification error: unable to unmarshal ecdsa signature: ";
  // Hand-made DER: 0x30 opens a sequence and 0x02 an integer, each followed by its length. In 30
  // 06 02 01 00 02 01 01 the six content bytes hold r = 0 and s = 1. That parses, so it must fail
  // as an invalid signature, whereas the broken encodings must fail earlier with the unmarshal
  // message.
  struct Case {
    std::vector<uint8_t> sig;
    std::string want_prefix;
  } cases[] = {
      {{}, unmarshal},
      {{0x04, 0x02, 0x01, 0x01}, unmarshal},                                // not a sequence
      {{0x30, 0x06, 0x02, 0x01, 0x01}, unmarshal},                          // length past the end
      {{0x30, 0x03, 0x02, 0x01, 0x01}, unmarshal},                          // one integer only
      {{0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x01}, unmarshal},  // padded integer
      {{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01},
       "signature verification error: signature is not valid"},  // r = 0
      {{0x30, 0x06, 0x02, 0x01, 0xff, 0x02, 0x01, 0x01},
       "signature verification error: signature is not valid"},  // r < 0
  };
  for (const auto& c : cases) {
    Error err = VerifySignatureWithoutHashing(pub, digest, c.sig);
    EXPECT_TRUE(Is(err, ErrVerifySignature));
    EXPECT_TRUE(err.String().starts_with(c.want_prefix)) << err.String();
  }
}

TEST(Sign, OtherKeyKindsAreUnsupported) {
  TempDir dir;
  // Parsing an Ed25519 key succeeds; it is the signing, verifying and deriving functions that
  // refuse it.
  ASSERT_EQ(RunShell("openssl genpkey -algorithm ed25519 -out " + dir.File("ed.pem")), 0);
  ASSERT_EQ(RunShell("openssl pkey -in " + dir.File("ed.pem") + " -pubout -outform DER -out " +
                     dir.File("ed.pub")),
            0);
  auto key = PrivateKeyFromPEM(testing::ReadBytes(dir.File("ed.pem")));
  ASSERT_TRUE(key.has_value()) << key.error().String();
  EXPECT_EQ(key->TypeName(), "Ed25519PrivateKey");
  auto pub = ParsePKIXPublicKey(testing::ReadBytes(dir.File("ed.pub")));
  ASSERT_TRUE(pub.has_value());
  Digest digest = Sha256(AsBytes("x"));

  auto from_private = PublicKeyFromPrivate(*key);
  ASSERT_FALSE(from_private.has_value());
  EXPECT_EQ(from_private.error().String(), "unsupported key type: Ed25519PrivateKey");
  auto direct = SignWithoutHashing(*key, digest);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().String(), "unsupported key type: Ed25519PrivateKey");
  // HashAndSign puts its own prefix before the message that SignWithoutHashing gives, but the
  // error class stays reachable through Is.
  auto hashed = HashAndSign(*key, AsBytes("x"));
  ASSERT_FALSE(hashed.has_value());
  EXPECT_EQ(hashed.error().String(),
            "unable to generate signature: unsupported key type: Ed25519PrivateKey");
  EXPECT_TRUE(Is(hashed.error(), ErrUnsupportedKey));
  // 64 bytes is the proper length of an Ed25519 signature, so the refusal is about the key kind
  // and not the size. Unlike signing, verifying adds no prefix.
  Error verify = HashAndVerifySignature(*pub, AsBytes("x"), std::vector<uint8_t>(64));
  EXPECT_EQ(verify.String(), "unsupported key type: Ed25519PublicKey");
  // A default-constructed key holds no key at all and still has a printable type name.
  EXPECT_EQ(PrivateKey().TypeName(), "<nil>");
}

TEST(Sign, RsaPssAgreesWithOpenSSLTool) {
  TempDir dir;
  ASSERT_EQ(RunShell("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out " +
                     dir.File("rsa.pem")),
            0);
  // The public key is exported twice: as PEM for the tool's own -verify below, and as DER for
  // ParsePKIXPublicKey.
  ASSERT_EQ(
      RunShell("openssl pkey -in " + dir.File("rsa.pem") + " -pubout -out " + dir.File("pub.pem")),
      0);
  ASSERT_EQ(RunShell("openssl pkey -in " + dir.File("rsa.pem") + " -pubout -outform DER -out " +
                     dir.File("pub.der")),
            0);
  // The text has no final newline; it must match the bytes passed to AsBytes exactly or no
  // signature would verify.
  testing::WriteFile(dir.File("data"), "signed by rsa");
  auto key = PrivateKeyFromPEM(testing::ReadBytes(dir.File("rsa.pem")));
  auto pub = ParsePKIXPublicKey(testing::ReadBytes(dir.File("pub.der")));
  ASSERT_TRUE(key && pub);
  EXPECT_EQ(key->TypeName(), "RsaPrivateKey");

  // Any salt length verifies.
  for (const char* salt : {"0", "20", "32", "max"}) {
    // The salt setting goes into the file name, for example sig-20, so each round has its own
    // signature file.
    std::string sig_file = dir.File(std::string("sig-") + salt);
    ASSERT_EQ(
        RunShell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:" +
                 std::string(salt) + " -sign " + dir.File("rsa.pem") + " -out " + sig_file + " " +
                 dir.File("data")),
        0);
    auto sig = testing::ReadBytes(sig_file);
    EXPECT_TRUE(HashAndVerifySignature(*pub, AsBytes("signed by rsa"), sig).ok()) << salt;
    // One changed bit among the 256 signature bytes is enough, and the message is the same as for
    // ECDSA.
    sig[10] ^= 1;
    EXPECT_EQ(HashAndVerifySignature(*pub, AsBytes("signed by rsa"), sig).String(),
              "signature verification error: signature is not valid");
  }

  // Our signature uses the longest salt: 256 - 2 - 32 bytes.
  auto sig = HashAndSign(*key, AsBytes("signed by rsa"));
  ASSERT_TRUE(sig.has_value()) << sig.error().String();
  testing::WriteFile(dir.File("ours"), *sig);
  // Naming 222 makes the tool insist on that salt length, so this fails if signing ever changes to
  // a shorter salt. In the sum above, 256 is the size of a 2048-bit modulus, 32 the SHA-256 digest
  // and 2 the fixed padding bytes.
  EXPECT_EQ(
      RunShell("openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:222 "
               "-verify " +
               dir.File("pub.pem") + " -signature " + dir.File("ours") + " " + dir.File("data")),
      0);
  auto pub_from_private = PublicKeyFromPrivate(*key);
  ASSERT_TRUE(pub_from_private.has_value());
  // The key derived in the process must equal the one the tool exported and the parser read.
  EXPECT_TRUE(pub_from_private->Equal(*pub));
}

}  // namespace
}  // namespace moxel::crypto
