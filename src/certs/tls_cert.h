// The certificate a TLS endpoint presents.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"
#include "crypto/certificate.h"
#include "crypto/key.h"

namespace moxel::certs {

// A chain as sent in a handshake (DER, leaf first), the parsed leaf and the leaf's private key.
struct TLSCertificate {
  std::vector<std::vector<uint8_t>> Certificate;
  crypto::Certificate Leaf;
  crypto::PrivateKey PrivateKey;
};

// Holds the three together; without a leaf the first DER certificate is parsed to supply it (an
// empty chain or a parse failure is an error).
Result<TLSCertificate> TLSCert(std::vector<std::vector<uint8_t>> chain,
                               std::optional<crypto::Certificate> leaf,
                               const crypto::PrivateKey& key);

}  // namespace moxel::certs
