// Small owners of the OpenSSL elliptic-curve objects the search uses, and the conversions between
// OpenSSL points and ours. Used by one thread at a time each.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "crypto/p256/point_walk.h"

namespace moxel::crypto::p256 {

inline constexpr ErrorClass ErrP256{"p256 error"};

struct EcGroupFree {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
struct EcPointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using EcGroupPtr = std::unique_ptr<EC_GROUP, EcGroupFree>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;
using SecretBnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

// OpenSSL's own computation of d * G for a 32-byte big-endian scalar d, as the 65-byte
// uncompressed point. d is treated as a secret: a constant-time secure BIGNUM, wiped after use.
class GeneratorMultiplier {
 public:
  static Result<GeneratorMultiplier> New();
  Error Mul(std::span<const uint8_t, 32> d, std::span<uint8_t, 65> out);

 private:
  GeneratorMultiplier() = default;
  EcGroupPtr group_;
  BnCtxPtr ctx_;
  EcPointPtr point_;
  SecretBnPtr scalar_;
};

// An uncompressed point 04 || X || Y in our representation.
AffinePoint PointFromBytes(std::span<const uint8_t, 65> in);

}  // namespace moxel::crypto::p256
