/*
 * Signs and verifies revocations over a digest of the key hash and timestamp. Sign and Verify both
 * rebuild that digest with TBSBytes, so changing either field after signing makes the signature
 * invalid.
 */
#include "extensions/revocation.h"

#include <openssl/evp.h>

#include "crypto/certificate.h"
#include "crypto/errors.h"
#include "crypto/key.h"
#include "crypto/sign.h"

namespace moxel::extensions {

std::array<uint8_t, 32> Revocation::TBSBytes() const {
  // Zigzag varint of the timestamp, least significant group first.
  uint8_t stamp[10] = {};
  // Zigzag keeps small negative values short: -1 becomes 1 and 1 becomes 2. A timestamp of 100
  // becomes 200, stored as C8 01; 64 bits need at most ten groups.
  uint64_t u = (static_cast<uint64_t>(Timestamp) << 1) ^ static_cast<uint64_t>(Timestamp >> 63);
  size_t i = 0;
  while (u >= 0x80) {
    stamp[i++] = static_cast<uint8_t>(u) | 0x80;
    u >>= 7;
  }
  stamp[i] = static_cast<uint8_t>(u);

  std::vector<uint8_t> input(KeyHash);
  input.insert(input.end(), std::begin(stamp), std::end(stamp));
  std::array<uint8_t, 32> digest{};
  EVP_Digest(input.data(), input.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

moxel::Error Revocation::Sign(const crypto::PrivateKey& key) {
  auto tbs = TBSBytes();
  auto sig = crypto::HashAndSign(key, tbs);
  if (!sig) return sig.error();
  // Reached on success alone, so a failed signing keeps the former Signature.
  Signature = std::move(*sig);
  return {};
}

moxel::Error Revocation::Verify(const crypto::Certificate& signer) const {
  const crypto::PublicKey& key = signer.Key();
  if (key.empty()) return crypto::ErrUnsupportedKey.New("%s", key.TypeName());
  auto tbs = TBSBytes();
  return crypto::HashAndVerifySignature(key, tbs, Signature);
}

}  // namespace moxel::extensions
