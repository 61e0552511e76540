// Revocation: a CA's signed statement that a key is no longer valid.
//
// A record names the revoked key by its double SHA-256 hash and carries the CA's signature
// over TBSBytes(). Marshal/Unmarshal give the fixed byte encoding that is both the value of the
// revocation extension and the value kept by the revocation database; every encoding starts
// with its own type description, so each one can be read alone. A Revocation is a plain value:
// distinct records may be used from different threads, one record is not locked.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace moxel::crypto {
class PrivateKey;
class Certificate;
}  // namespace moxel::crypto

namespace moxel::extensions {

struct Revocation {
  // Seconds since 1970-01-01 00:00:00 UTC at which the revocation was made.
  int64_t Timestamp = 0;
  // Double SHA-256 of the revoked certificate's public key.
  std::vector<uint8_t> KeyHash;
  // The CA's DER-encoded ECDSA signature over TBSBytes().
  std::vector<uint8_t> Signature;

  // The 32 bytes that are signed: SHA-256 of KeyHash followed by the timestamp as a zigzag
  // base-128 varint in a zero-padded 10-byte buffer.
  std::array<uint8_t, 32> TBSBytes() const;

  // Sets Signature to the key's signature over TBSBytes().
  moxel::Error Sign(const crypto::PrivateKey& key);
  // Checks Signature against the public key of the signing certificate.
  moxel::Error Verify(const crypto::Certificate& signer) const;

  // The byte encoding: the type description followed by the value.
  Result<std::vector<uint8_t>> Marshal() const;
  // Reads an encoding made by Marshal (or by any writer of the same format). Bytes after the
  // value are ignored. On failure the record is left unchanged and an "extension error" is
  // returned; nothing is read past the input.
  moxel::Error Unmarshal(std::span<const uint8_t> data);
};

}  // namespace moxel::extensions
