// Helpers shared by the revocation tests of CAs and leaves.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "extensions/revocation.h"
#include "identity/config.h"
#include "support/files.h"
#include "support/process.h"
#include "support/test_pki.h"

namespace moxel::testing {

inline std::vector<uint8_t> Bytes(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// The double SHA-256 of the certificate's public key, as a revocation names it.
inline std::vector<uint8_t> KeyHash(const crypto::Certificate& c) {
  auto d = crypto::DoubleSha256(c.RawSubjectPublicKeyInfo());
  return {d.begin(), d.end()};
}

// The revocation carried by ext, which must be a non-critical revocation extension.
inline extensions::Revocation DecodeRevocation(const crypto::Extension& ext) {
  extensions::Revocation rev;
  EXPECT_EQ(ext.id, "2.999.1.2");
  EXPECT_FALSE(ext.critical);
  EXPECT_FALSE(rev.Unmarshal(ext.value));
  return rev;
}

// A CA from files of the test PKI.
inline identity::FullCertificateAuthority LoadTestCA(const std::string& cert,
                                                     const std::string& key) {
  auto ca = identity::FullCAConfig{TestPKI::Path(cert), TestPKI::Path(key)}.Load();
  EXPECT_TRUE(ca.has_value()) << ca.error().String();
  return *ca;
}

}  // namespace moxel::testing
