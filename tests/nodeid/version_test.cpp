/*
 * Checks the table of ID versions, the matching of a version against a list of allowed ones, and
 * the reading of a version from a certificate extension. Version 0 is the sole entry, so any other
 * number fails at lookup, while list matching works on plain numbers and needs no table entry.
 * Certificates are made with outside tools, so the extension parser is tested on input this code
 * did not encode.
 */
#include "nodeid/version.h"

#include <gtest/gtest.h>

#include "crypto/pem.h"
#include "nodeid/errors.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace moxel::nodeid {
namespace {

TEST(IDVersion, Table) {
  ASSERT_EQ(IDVersions().size(), 1u);
  EXPECT_EQ(LatestIDVersion().Number, 0);
  auto v0 = GetIDVersion(0);
  ASSERT_TRUE(v0.has_value());
  auto key = v0->NewPrivateKey();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->TypeName(), "EcdsaPrivateKey");
  auto v1 = GetIDVersion(1);
  ASSERT_FALSE(v1.has_value());
  EXPECT_EQ(v1.error().String(), "node ID version error: unknown version");

  crypto::Extension ext = NewVersionExt(*v0);
  EXPECT_EQ(ext.id, "2.999.2.1");
  EXPECT_FALSE(ext.critical);
  // The value is the bare version number in one byte, with no DER wrapping. As the extension is
  // not critical, X.509 verifiers that do not know it may ignore it.
  EXPECT_EQ(ext.value, std::vector<uint8_t>{0});
}

TEST(IDVersion, InVersions) {
  // The list is read from the left and ends at the first match or error: "0, 1" allows 0 before "
  // 1" is parsed, while "1, 0" fails because blanks are not trimmed. A reversed range such as
  // "1-0" is no error; it just matches nothing.
  struct Case {
    uint8_t version;
    // Numbers are matched as single bytes, so "256" allows 0, and so does "250-260", by way of
    // 256. A minus sign counts as a range dash: "-1-0" splits into three parts and is malformed.
    std::string versions;
    std::string want;  // empty: allowed
  } cases[] = {
      {0, "", "node ID version error: no allowed peer identity versions specified"},
      {0, "*", ""},
      {7, "*", ""},
      {0, "latest", ""},
      {1, "latest", "node ID version error: version 1 not in versions latest"},
      {0, "0", ""},
      {0, "1,0", ""},
      {0, "0-3", ""},
      {2, "0-3", ""},
      {4, "0-3", "node ID version error: version 4 not in versions 0-3"},
      {0, "256", ""},
      {255, "-1-0", "node ID version error: malformed PeerIDVersions string: -1-0"},
      {0, "250-260", ""},
      {0, "0-9223372036854775807", ""},
      {0, "1", "node ID version error: version 0 not in versions 1"},
      {0, "1-0", "node ID version error: version 0 not in versions 1-0"},
      {0, "0-1-2", "node ID version error: malformed PeerIDVersions string: 0-1-2"},
      {0, "0, 1", ""},
      {0, "1, 0", "node ID version error: parsing \" 0\": invalid syntax"},
      {0, "x,0", "node ID version error: parsing \"x\": invalid syntax"},
      {0, "1,x-2", "node ID version error: parsing \"x\": invalid syntax"},
      {0, "99999999999999999999",
       "node ID version error: parsing \"99999999999999999999\": value out of range"},
      {0, "1,", "node ID version error: parsing \"\": invalid syntax"},
  };
  for (const auto& c : cases) {
    Error err = IDVersionInVersions(c.version, c.versions);
    // No error has an empty string, which is why an empty want stands for allowed.
    EXPECT_EQ(err.String(), c.want) << c.version << " in " << c.versions;
    if (err) {
      EXPECT_TRUE(Is(err, ErrVersion));
    }
  }
}

TEST(IDVersion, FromCert) {
  testing::TempDir dir;
  ASSERT_EQ(
      testing::RunShell("openssl ecparam -name prime256v1 -genkey -noout -out " + dir.File("k")),
      0);
  // All these certificates share one key, since only the extension matters. DER:00 puts the raw
  // byte 0 in as the extension value.
  auto make = [&](const std::string& name, const std::string& ext) {
    EXPECT_EQ(testing::RunShell("openssl req -x509 -new -key " + dir.File("k") +
                                " -subj /O=Moxel -days 1 " + ext + " -out " + dir.File(name)),
              0);
    auto certs = crypto::CertsFromPEM(testing::ReadBytes(dir.File(name)));
    EXPECT_TRUE(certs && certs->size() == 1);
    return (*certs)[0];
  };
  // A certificate without the extension counts as version 0, so it gives the same result as an
  // explicit 00.
  auto none = IDVersionFromCert(make("none", ""));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Number, 0);
  auto zero = IDVersionFromCert(make("zero", "-addext 2.999.2.1=DER:00"));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->Number, 0);
  // The extension itself is well formed; the error is the table lookup's, the same as for
  // GetIDVersion(1).
  auto one = IDVersionFromCert(make("one", "-addext 2.999.2.1=DER:01"));
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().String(), "node ID version error: unknown version");

  // An empty value, made with Python's cryptography since the tool refuses it.
  ASSERT_EQ(testing::RunShell(
                "python3 -c \"import sys, datetime as d; from cryptography import x509; "
                "from cryptography.hazmat.primitives import hashes, serialization as s; "
                "from cryptography.hazmat.primitives.asymmetric import ec; "
                "k = ec.generate_private_key(ec.SECP256R1()); "
                "n = x509.Name([x509.NameAttribute(x509.oid.NameOID.ORGANIZATION_NAME, 'Moxel')]); "
                "t = d.datetime(2020, 1, 1); "
                "c = x509.CertificateBuilder().subject_name(n).issuer_name(n)"
                ".public_key(k.public_key()).serial_number(1).not_valid_before(t)"
                ".not_valid_after(t).add_extension(x509.UnrecognizedExtension("
                "x509.ObjectIdentifier('2.999.2.1'), b''), False).sign(k, hashes.SHA256()); "
                "open(sys.argv[1], 'wb').write(c.public_bytes(s.Encoding.PEM))\" " +
                dir.File("empty")),
            0);
  // Start and end of validity are the same past moment, so this also needs parsing to accept an
  // expired certificate.
  auto certs = crypto::CertsFromPEM(testing::ReadBytes(dir.File("empty")));
  ASSERT_TRUE(certs && certs->size() == 1);
  // An extension that is present but empty must be an error: it has no first byte to read, and it
  // must not pass as version 0 the way an absent one does.
  auto empty = IDVersionFromCert((*certs)[0]);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(Is(empty.error(), ErrVersion));
}

}  // namespace
}  // namespace moxel::nodeid
