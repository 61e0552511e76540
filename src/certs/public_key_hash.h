// The double SHA-256 of a public key, from which node IDs are made.
#pragma once

#include "base/error.h"
#include "crypto/hash.h"
#include "crypto/key.h"

namespace moxel::certs {

// SHA-256 of the SHA-256 of the key's DER SubjectPublicKeyInfo. For a P-256 key nothing is
// allocated. An encoding error is returned as the encoder gave it.
Result<crypto::Digest> DoubleSHA256PublicKey(const crypto::PublicKey& key);

}  // namespace moxel::certs
