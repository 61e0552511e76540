/*
 * Checks the PEM reading and writing of private keys and certificates against outside references:
 * the openssl command-line tool, libcrypto's own encoder and, for one key, Python's cryptography
 * package. Most expected texts are produced while the tests run, so openssl and python3 with that
 * package must be installed. Helpers make keys and certificates, the tests pass them through the
 * functions under test, and the results are compared byte for byte or by using the key. Fixed
 * texts are used where the wording of an error is itself the rule.
 */
#include "crypto/pem.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <memory>

#include "crypto/errors.h"
#include "crypto/sign.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::crypto {
namespace {

using testing::AsBytes;
using testing::ReadBytes;
using testing::RunShell;
using testing::TempDir;
using testing::WriteFile;

std::string Text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// A self-signed P-256 certificate made by the openssl tool.
std::vector<uint8_t> OpenSSLCertPEM(const TempDir& dir, const std::string& name,
                                    const std::string& extra = "") {
  // Both files take their name from the argument, so two certificates in one directory need
  // different names. The checks are EXPECT and not ASSERT because a function that returns a value
  // cannot use ASSERT.
  std::string key = dir.File(name + ".key"), cert = dir.File(name + ".pem");
  EXPECT_EQ(RunShell("openssl ecparam -name prime256v1 -genkey -noout -out " + key), 0);
  EXPECT_EQ(RunShell("openssl req -x509 -new -key " + key + " -subj /O=Moxel -days 1 " + extra +
                     " -out " + cert),
            0);
  return ReadBytes(cert);
}

TEST(PEMBlock, StandardFormAndDecodingRules) {
  std::vector<uint8_t> content(100);
  // The product wraps at 256, so i = 37 gives 259 - 256 = 3. The content therefore includes bytes
  // that are not printable text.
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> out;
  AppendPEMBlock("THING", content, out);
  std::string text = Text(out);
  // 100 bytes are 136 base64 characters: two full lines of 64 and one of 8.
  EXPECT_TRUE(text.starts_with("-----BEGIN THING-----\n"));
  // 100 bytes are 33 groups of three and one byte left over, which base64 writes as two characters
  // and two padding signs.
  EXPECT_TRUE(text.ends_with("==\n-----END THING-----\n"));
  // The body starts after the newline of the BEGIN line, so the distance to the next newline is
  // the length of the first full line.
  size_t first = text.find('\n') + 1;
  EXPECT_EQ(text.find('\n', first) - first, 64u);

  // Where a damaged block comes first, the good block is appended after it and its label is
  // expected: the decoder has to go on searching instead of giving up at the first BEGIN line.
  struct Case {
    std::string name;
    std::string input;
    bool found;
    std::string label;
  } cases[] = {
      {"leading text", "garbage\n" + text + "trailer", true, "THING"},
      {"crlf lines",
       [&] {
         std::string s;
         for (char c : text) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(),
       true, "THING"},
      {"headers", "-----BEGIN H-----\nProc-Type: 4,ENCRYPTED\n\nAAEC\n-----END H-----\n", true,
       "H"},
      {"empty body", "-----BEGIN E-----\n-----END E-----\n", true, "E"},
      {"bad base64 skipped", "-----BEGIN A-----\n!!!!\n-----END A-----\n" + text, true, "THING"},
      {"mismatched end skipped", "-----BEGIN A-----\nAAEC\n-----END B-----\n" + text, true,
       "THING"},
      {"not at line start", "x-----BEGIN A-----\nAAEC\n-----END A-----\n", false, ""},
      {"no end", "-----BEGIN A-----\nAAEC\n", false, ""},
      {"nothing", "", false, ""},
  };
  for (const auto& c : cases) {
    auto block = DecodePEMBlock(AsBytes(c.input), nullptr);
    ASSERT_EQ(block.has_value(), c.found) << c.name;
    // A case that expects no block ends here, since there is no label or content to look at.
    if (!block) continue;
    EXPECT_EQ(block->label, c.label) << c.name;
    // Only the THING cases carry the 100 bytes from above; for the others the label alone is
    // compared.
    if (c.label == "THING") {
      EXPECT_TRUE(
          std::equal(content.begin(), content.end(), block->content.begin(), block->content.end()))
          << c.name;
    }
  }
}

TEST(PrivateKeyPEM, WrittenInTheStandardPKCS8FormAndReadBack) {
  TempDir dir;
  auto key = GeneratePrivateKey();
  ASSERT_TRUE(key.has_value());
  auto pem = PrivateKeyToPEM(*key);
  ASSERT_TRUE(pem.has_value());
  WriteFile(dir.File("ours.pem"), *pem);
  // The openssl tool re-encodes it to the identical text.
  std::string reencoded;
  ASSERT_EQ(RunShell("openssl pkey -in " + dir.File("ours.pem"), &reencoded), 0);
  EXPECT_EQ(reencoded, Text(*pem));
  std::string py;
  // Python's print adds the newline, and secp256r1 is another name of the curve that openssl calls
  // prime256v1.
  ASSERT_EQ(
      RunShell("python3 -c \"import sys; from cryptography.hazmat.primitives import "
               "serialization as s; k = s.load_pem_private_key(open(sys.argv[1],'rb').read(), "
               "None); print(k.curve.name)\" " +
                   dir.File("ours.pem"),
               &py),
      0);
  EXPECT_EQ(py, "secp256r1\n");

  auto back = PrivateKeyFromPEM(*pem);
  ASSERT_TRUE(back.has_value());
  // Signing with the key read back and verifying with the public half of the original shows that
  // both are the same key pair.
  auto sig = HashAndSign(*back, AsBytes("m"));
  ASSERT_TRUE(sig.has_value());
  EXPECT_TRUE(HashAndVerifySignature(*PublicKeyFromPrivate(*key), AsBytes("m"), *sig).ok());

  // The writer form must give the same bytes as the form that returns them.
  std::vector<uint8_t> written;
  BytesWriter w(written);
  EXPECT_TRUE(WritePrivateKeyPEM(w, *key).ok());
  EXPECT_EQ(Text(written), Text(*pem));
}

// OpenSSL's own PKCS#8 PEM of a key, through its encoder.
std::string OpenSSLKeyPEM(const PrivateKey& key) {
  // A memory BIO collects the output. The null cipher in the next call makes OpenSSL write the key
  // unencrypted.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero and goes away with
  // the BIO, so the text is copied by length before returning.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// A P-256 key of the given scalar (hex), as keys are made from a found scalar.
PrivateKey P256Key(const std::string& scalar_hex) {
  // BN_hex2bn allocates the number because d is null, and returns the count of digits read, or 0
  // on failure. d has no owner object and is freed by hand further down.
  BIGNUM* d = nullptr;
  EXPECT_GT(BN_hex2bn(&d, scalar_hex.c_str()), 0);
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), EC_GROUP_free);
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> q(EC_POINT_new(group.get()), EC_POINT_free);
  // With only the first scalar given, this computes d times the curve's generator, which is the
  // public point belonging to d.
  EXPECT_EQ(EC_POINT_mul(group.get(), q.get(), d, nullptr, nullptr, nullptr), 1);
  // An uncompressed point is one format byte and two coordinates of 32 bytes: 1 + 32 + 32 = 65.
  uint8_t pub[65];
  EXPECT_EQ(EC_POINT_point2oct(group.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, pub,
                               sizeof(pub), nullptr),
            sizeof(pub));
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      OSSL_PARAM_BLD_free);
  // The builder keeps references to d and pub and copies their values only in
  // OSSL_PARAM_BLD_to_param, so both must stay alive and unchanged until then.
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof(pub));
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()), 1);
  // The key has its own copy of the scalar by now; this also wipes the number's memory.
  BN_clear_free(d);
  return PrivateKey(pkey);
}

// Changes the key in place and hands it on, so each table entry below starts from a fresh P256Key
// and no setting leaks into another case.
PrivateKey WithParam(PrivateKey key, const char* name, const char* value) {
  EXPECT_EQ(EVP_PKEY_set_utf8_string_param(key.get(), name, value), 1) << name;
  return key;
}

// The PEM of a key is byte for byte what OpenSSL's encoder writes: for random keys, for scalars
// with leading zero bytes (padded to 32 bytes), and for keys that OpenSSL writes in another form
// (compressed point, no public key, explicit curve, another curve).
TEST(PrivateKeyPEM, IdenticalToOpenSSLsEncoding) {
  // One random scalar in 256 starts with a zero byte, so 200 keys meet that case in only about
  // half of the runs. The table below therefore has fixed scalars for it.
  for (int i = 0; i < 200; i++) {
    auto key = GeneratePrivateKey();
    ASSERT_TRUE(key.has_value());
    auto pem = PrivateKeyToPEM(*key);
    ASSERT_TRUE(pem.has_value());
    ASSERT_EQ(Text(*pem), OpenSSLKeyPEM(*key)) << i;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> p384(EVP_EC_gen("P-384"), EVP_PKEY_free);
  ASSERT_NE(p384, nullptr);
  // The PrivateKey made from this pointer in the table needs a reference of its own, since p384
  // gives up its own reference at the end of the test.
  EVP_PKEY_up_ref(p384.get());
  // The short scalar has 8 bytes, so 24 zero bytes must be put before it. The largest one is the
  // order of the curve's group minus one.
  struct Case {
    const char* name;
    PrivateKey key;
  } cases[] = {
      {"scalar 1", P256Key("1")},
      {"one leading zero byte",
       P256Key("00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")},
      {"short scalar", P256Key("0102030405060708")},
      {"largest scalar",
       P256Key("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550")},
      {"compressed point",
       WithParam(P256Key("1234"), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "compressed")},
      {"explicit curve",
       WithParam(P256Key("1234"), OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT)},
      {"P-384", PrivateKey(p384.get())},
  };
  for (const Case& c : cases) {
    auto pem = PrivateKeyToPEM(c.key);
    ASSERT_TRUE(pem.has_value()) << c.name;
    EXPECT_EQ(Text(*pem), OpenSSLKeyPEM(c.key)) << c.name;
    auto back = PrivateKeyFromPEM(*pem);
    ASSERT_TRUE(back.has_value()) << c.name;
    // EVP_PKEY_eq gives 1 for equal keys, 0 for different ones and a negative number when they
    // cannot be compared, so the result is checked against 1 and not just for being nonzero.
    EXPECT_EQ(EVP_PKEY_eq(back->get(), c.key.get()), 1) << c.name;
  }
  // A key read back is written back as OpenSSL writes it, also one stored without its public
  // key.
  TempDir dir;
  std::string file = dir.File("no-public.pem");
  // The exit status of a pipeline is that of its last command, here the one that drops the public
  // key and writes the file.
  ASSERT_EQ(RunShell("openssl ecparam -name prime256v1 -genkey -noout | openssl ec -no_public "
                     "-out " +
                     file + " 2>/dev/null"),
            0);
  auto no_public = PrivateKeyFromPEM(ReadBytes(file));
  ASSERT_TRUE(no_public.has_value());
  std::string theirs;
  ASSERT_EQ(RunShell("openssl pkey -in " + file, &theirs), 0);
  EXPECT_EQ(Text(*PrivateKeyToPEM(*no_public)), theirs);
  EXPECT_EQ(theirs, OpenSSLKeyPEM(*no_public));
}

TEST(PrivateKeyPEM, ReadsSec1KeysFromTheOpenSSLTool) {
  TempDir dir;
  // Without -noout the tool writes an "EC PARAMETERS" block first.
  for (std::string flags : {"-noout", ""}) {
    // The flag becomes part of the name, giving ec-noout.pem and ec.pem, so the second round does
    // not overwrite the first.
    std::string file = dir.File("ec" + flags + ".pem");
    ASSERT_EQ(RunShell("openssl ecparam -name prime256v1 -genkey " + flags + " -out " + file), 0);
    auto key = PrivateKeyFromPEM(ReadBytes(file));
    ASSERT_TRUE(key.has_value()) << flags << ": " << key.error().String();
    EXPECT_EQ(key->TypeName(), "EcdsaPrivateKey");
    // The key is read in one form and written in another: whatever block it came from, the output
    // is the PKCS#8 text the tool makes from the same file.
    std::string pkcs8;
    ASSERT_EQ(RunShell("openssl pkey -in " + file, &pkcs8), 0);
    EXPECT_EQ(Text(*PrivateKeyToPEM(*key)), pkcs8);
  }
}

// The inputs fail at different stages: a label that is not accepted, no PEM block at all, and an
// accepted label around content that is not a usable key. Only the first two errors belong to the
// ErrParse class, and the loop checks membership both ways.
TEST(PrivateKeyPEM, Refusals) {
  std::vector<uint8_t> rsa_block;
  AppendPEMBlock("RSA PRIVATE KEY", std::vector<uint8_t>{1, 2, 3}, rsa_block);
  std::vector<uint8_t> bad_pkcs8;
  AppendPEMBlock("PRIVATE KEY", std::vector<uint8_t>{0x30, 0x03, 0x02, 0x01, 0x00}, bad_pkcs8);
  std::vector<uint8_t> bad_sec1;
  AppendPEMBlock("EC PRIVATE KEY", std::vector<uint8_t>{0x30, 0x00}, bad_sec1);
  struct Case {
    std::vector<uint8_t> input;
    bool parse_class;
    std::string want;
  } cases[] = {
      {rsa_block, true,
       "unable to parse: can not parse private key from PEM block labeled "
       "\"RSA PRIVATE KEY\""},
      {std::vector<uint8_t>{'n', 'o', 'p', 'e'}, true,
       "unable to parse: could not parse PEM encoding"},
      {bad_pkcs8, false, "x509: failed to parse PKCS#8 private key: malformed or unsupported key"},
      {bad_sec1, false, "x509: failed to parse EC private key: malformed or unsupported key"},
  };
  for (const auto& c : cases) {
    auto key = PrivateKeyFromPEM(c.input);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().String(), c.want);
    EXPECT_EQ(Is(key.error(), ErrParse), c.parse_class);
  }
}

TEST(CertPEM, RoundTripSkipsOtherBlocksAndReportsDamagedIndex) {
  TempDir dir;
  auto a = OpenSSLCertPEM(dir, "a");
  auto b = OpenSSLCertPEM(dir, "b");
  // The foreign block stands between the two certificates, so reading must continue past it and
  // not merely ignore a trailing one.
  std::vector<uint8_t> mixed = a;
  AppendPEMBlock("SOMETHING ELSE", std::vector<uint8_t>{1, 2, 3}, mixed);
  mixed.insert(mixed.end(), b.begin(), b.end());
  auto certs = CertsFromPEM(mixed);
  ASSERT_TRUE(certs.has_value()) << certs.error().String();
  ASSERT_EQ(certs->size(), 2u);

  std::vector<uint8_t> written;
  BytesWriter w(written);
  ASSERT_TRUE(WriteCertPEM(w, *certs).ok());
  // The foreign block is not kept: what is written back is a followed directly by b.
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(Text(written), Text(want));  // the tool's PEM text, byte for byte
  auto again = CertsFromPEM(written);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *certs);

  std::vector<uint8_t> damaged = a;
  // Half of a certificate's DER is put into a well-formed PEM block, so the failure comes from
  // parsing the certificate. The intact one before it has index 0, hence index 1 in the message.
  std::vector<uint8_t> der((*certs)[1].Raw().begin(), (*certs)[1].Raw().end());
  der.resize(der.size() / 2);
  AppendPEMBlock("CERTIFICATE", der, damaged);
  auto bad = CertsFromPEM(damaged);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().String(), "unable to parse: unable to parse certificate at index 1");

  // Input without blocks gives an empty list and no error, unlike PrivateKeyFromPEM, which refuses
  // such input.
  auto none = CertsFromPEM(AsBytes("no blocks here"));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Refuses every write and counts the attempts, which shows whether the caller goes on after an
// error.
class FailingWriter final : public Writer {
 public:
  using Writer::Write;
  Error Write(std::span<const uint8_t>) override {
    calls++;
    return Error::Msg("disk full");
  }
  int calls = 0;
};

TEST(CertPEM, WriteErrors) {
  TempDir dir;
  auto certs = CertsFromPEM(OpenSSLCertPEM(dir, "a"));
  ASSERT_TRUE(certs.has_value());
  // Each certificate is written with one call, and the first failure does not stop the second: two
  // calls, and both errors joined in one text.
  std::vector<Certificate> two = {(*certs)[0], (*certs)[0]};
  FailingWriter w;
  EXPECT_EQ(WriteCertPEM(w, two).String(), "disk full; disk full");
  EXPECT_EQ(w.calls, 2);
  EXPECT_EQ(WriteCertPEM(w, {}).String(), "no certs to encode");
}

}  // namespace
}  // namespace moxel::crypto
