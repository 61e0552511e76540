// OpenSSL BIGNUM helpers that serve as the independent reference in these tests.
#pragma once

#include <openssl/bn.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace moxel::crypto::p256::testing {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

inline Bn BnHex(const std::string& hex) {
  // BN_hex2bn allocates a number only if the pointer is null; otherwise it writes into the one it
  // points to.
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex.c_str());
  return Bn(b);
}

inline Bn BnFromBytes(const std::array<uint8_t, 32>& b) {
  return Bn(BN_bin2bn(b.data(), 32, nullptr));
}

// Big-endian with leading zeros: 5 gives 31 zero bytes, then 05. The value must be below 2^256 to
// fit.
inline std::array<uint8_t, 32> BnToBytes(const BIGNUM* b) {
  std::array<uint8_t, 32> out{};
  BN_bn2binpad(b, out.data(), 32);
  return out;
}

inline std::array<uint8_t, 32> RandomBytes() {
  std::array<uint8_t, 32> out{};
  RAND_bytes(out.data(), 32);
  return out;
}

// The P-256 field prime; kNHex is the order of the curve's base point.
inline const char* kPHex = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
inline const char* kNHex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

}  // namespace moxel::crypto::p256::testing
