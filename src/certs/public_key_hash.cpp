/*
 * Hashes a key's DER encoding twice, trying a fixed stack buffer for P-256 first and using the
 * general encoder when that declines.
 */
#include "certs/public_key_hash.h"

#include <array>

namespace moxel::certs {

Result<crypto::Digest> DoubleSHA256PublicKey(const crypto::PublicKey& key) {
  std::array<uint8_t, crypto::kP256SPKISize> fixed;
  if (crypto::MarshalP256PublicKey(key, fixed)) return crypto::DoubleSha256(fixed);
  auto der = crypto::MarshalPKIXPublicKey(key);
  if (!der) return Fail(der.error());
  return crypto::DoubleSha256(*der);
}

}  // namespace moxel::certs
