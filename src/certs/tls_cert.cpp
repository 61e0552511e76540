/*
 * Bundles a DER chain, its leaf and the private key, parsing the first chain entry only when no
 * leaf is passed. A passed leaf and the key are taken as given, so the caller must supply ones
 * that match the chain.
 */
#include "certs/tls_cert.h"

namespace moxel::certs {

Result<TLSCertificate> TLSCert(std::vector<std::vector<uint8_t>> chain,
                               std::optional<crypto::Certificate> leaf,
                               const crypto::PrivateKey& key) {
  TLSCertificate cert;
  if (leaf && !leaf->empty()) {
    cert.Leaf = std::move(*leaf);
  } else {
    if (chain.empty()) return Fail(Error::Msg("tls certificate needs at least one certificate"));
    auto parsed = crypto::Certificate::Parse(chain.front());
    if (!parsed) return Fail(parsed.error());
    cert.Leaf = std::move(*parsed);
  }
  cert.Certificate = std::move(chain);
  cert.PrivateKey = key;
  return cert;
}

}  // namespace moxel::certs
