// Throw-away certificates for TLS tests: a P-256 CA and leaves signed by it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/key.h"

namespace moxel::rpc::testing {

struct TestCert {
  std::vector<uint8_t> der;
  crypto::PrivateKey key;
  std::string CertPEM() const;
  std::string KeyPEM() const;
};

// A self-signed CA certificate.
TestCert MakeCA();
// A leaf signed by ca, valid for "localhost" and 127.0.0.1.
TestCert MakeLeaf(const TestCert& ca);

}  // namespace moxel::rpc::testing
