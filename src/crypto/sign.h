// Signatures.
//
// ECDSA signatures are the DER SEQUENCE { r INTEGER, s INTEGER }; RSA signatures are RSASSA-PSS
// with SHA-256 (maximal salt when signing, any salt accepted when verifying). Data is hashed
// with SHA-256 once; the *WithoutHashing forms take that digest from the caller. Every function
// is safe to call from several threads.
//
// Errors: signing failures carry ErrSign, verification failures ErrVerifySignature
// ("signature is not valid", "unable to unmarshal ecdsa signature: ..."), keys that are neither
// ECDSA nor RSA ErrUnsupportedKey with the key's type name.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "crypto/key.h"

namespace moxel::crypto {

Result<std::vector<uint8_t>> HashAndSign(const PrivateKey& key, std::span<const uint8_t> data);
Result<std::vector<uint8_t>> SignWithoutHashing(const PrivateKey& key,
                                                std::span<const uint8_t> digest);

Error HashAndVerifySignature(const PublicKey& key, std::span<const uint8_t> data,
                             std::span<const uint8_t> signature);
Error VerifySignatureWithoutHashing(const PublicKey& key, std::span<const uint8_t> digest,
                                    std::span<const uint8_t> signature);

}  // namespace moxel::crypto
