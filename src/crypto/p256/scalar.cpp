/*
 * Does 256-bit arithmetic modulo n on four 64-bit limbs, passing carries and borrows through a
 * 128-bit intermediate. The range check, the offset and the negation all rest on Add and Sub, with
 * at most one correction by n. That is enough only for inputs below n, and ScalarFromBytes doesn't
 * reduce, so ScalarIsValid has to accept fresh bytes first.
 */
#include "crypto/p256/scalar.h"

#include <openssl/crypto.h>

namespace moxel::crypto::p256 {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t kN[4] = {0xf3b9cac2fc632551ULL, 0xbce6faada7179e84ULL, 0xffffffffffffffffULL,
                            0xffffffff00000000ULL};

// a - b with the final borrow (0 or 1).
uint64_t Sub(const uint64_t a[4], const uint64_t b[4], uint64_t r[4]) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; i++) {
    u128 d = static_cast<u128>(a[i]) - b[i] - borrow;
    r[i] = static_cast<uint64_t>(d);
    // A negative difference wraps modulo 2^128 and sets the whole upper half; the mask turns that
    // into 1.
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return borrow;
}

uint64_t Add(const uint64_t a[4], const uint64_t b[4], uint64_t r[4]) {
  uint64_t carry = 0;
  for (int i = 0; i < 4; i++) {
    u128 s = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return carry;
}

}  // namespace

Scalar ScalarFromBytes(std::span<const uint8_t, 32> in) {
  Scalar s{};
  for (int limb = 0; limb < 4; limb++) {
    uint64_t v = 0;
    // Limb 0 takes bytes 24 to 31, the big-endian tail.
    for (int i = 0; i < 8; i++) v = (v << 8) | in[(3 - limb) * 8 + i];
    s.v[limb] = v;
  }
  return s;
}

void ScalarToBytes(const Scalar& s, std::span<uint8_t, 32> out) {
  for (int limb = 0; limb < 4; limb++) {
    uint64_t v = s.v[3 - limb];
    for (int i = 7; i >= 0; i--) {
      out[limb * 8 + i] = static_cast<uint8_t>(v);
      v >>= 8;
    }
  }
}

bool ScalarIsValid(const Scalar& s) {
  uint64_t r[4];
  bool below_n = Sub(s.v, kN, r) == 1;
  bool nonzero = (s.v[0] | s.v[1] | s.v[2] | s.v[3]) != 0;
  OPENSSL_cleanse(r, sizeof r);
  return below_n && nonzero;
}

Scalar ScalarAddSmall(const Scalar& s, int64_t offset) {
  // Negating after the cast keeps INT64_MIN defined: its magnitude is 2^63.
  uint64_t magnitude =
      offset < 0 ? 0 - static_cast<uint64_t>(offset) : static_cast<uint64_t>(offset);
  const uint64_t m[4] = {magnitude, 0, 0, 0};
  Scalar r{};
  uint64_t t[4];
  if (offset >= 0) {
    // s + m < 2n: subtract n once when the sum reaches it.
    uint64_t carry = Add(s.v, m, r.v);
    uint64_t borrow = Sub(r.v, kN, t);
    // A carry means the sum passed 2^256, hence n, even though Sub may borrow; t is still right
    // modulo 2^256. For s = n-1 and offset 1, t is 0.
    if (carry == 1 || borrow == 0) {
      for (int i = 0; i < 4; i++) r.v[i] = t[i];
    }
  } else {
    if (Sub(s.v, m, r.v) == 1) {
      // The carry out cancels the earlier borrow: s = 1 with offset -3 gives n-2.
      Add(r.v, kN, t);
      for (int i = 0; i < 4; i++) r.v[i] = t[i];
    }
  }
  // t can hold the resulting key or a value a known distance from it.
  OPENSSL_cleanse(t, sizeof t);
  return r;
}

Scalar ScalarNegate(const Scalar& s) {
  Scalar r{};
  Sub(kN, s.v, r.v);
  // n - 0 is n, which is 0 mod n.
  uint64_t keep = 0 - static_cast<uint64_t>((s.v[0] | s.v[1] | s.v[2] | s.v[3]) != 0);
  for (uint64_t& limb : r.v) limb &= keep;
  return r;
}

void ScalarWipe(Scalar& s) { OPENSSL_cleanse(s.v, sizeof s.v); }

}  // namespace moxel::crypto::p256
