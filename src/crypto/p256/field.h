// Arithmetic in the P-256 base field, integers modulo p = 2^256 - 2^224 + 2^192 + 2^96 - 1.
//
// A Fe holds a field element in Montgomery form (x * 2^256 mod p) as four 64-bit limbs, least
// significant first, always fully reduced (< p). The functions are pure, branch-free apart from
// loop bounds, and may be called from any thread. Outputs may alias inputs.
//
// The operations are defined inline below: the key search spends most of its time in FeMul and
// FeSqr, and a call per multiplication would cost a good part of it.
#pragma once

#include <cstdint>
#include <span>

namespace moxel::crypto::p256 {

struct Fe {
  uint64_t v[4];
};

// The element from 32 big-endian bytes; any 256-bit value is accepted and reduced mod p.
Fe FeFromBytes(std::span<const uint8_t, 32> in);
// The 32 big-endian bytes of the element's ordinary (non-Montgomery) value.
void FeToBytes(const Fe& a, std::span<uint8_t, 32> out);
// a^(p-2): the inverse of a nonzero element; 0 for 0.
Fe FeInv(const Fe& a);

inline Fe FeZero();
inline Fe FeOne();
inline bool FeIsZero(const Fe& a);
inline bool FeEqual(const Fe& a, const Fe& b);
inline Fe FeAdd(const Fe& a, const Fe& b);
inline Fe FeSub(const Fe& a, const Fe& b);
inline Fe FeNeg(const Fe& a);
inline Fe FeMul(const Fe& a, const Fe& b);
inline Fe FeSqr(const Fe& a);
// The ordinary value of a as limbs (a Montgomery reduction of a alone).
inline Fe FeFromMont(const Fe& a);

// ---- Implementation ----

namespace field_detail {

__extension__ typedef unsigned __int128 u128;

// p, least significant limb first. Limb 2 is zero, which the reduction uses.
inline constexpr uint64_t kP0 = 0xffffffffffffffffULL;
inline constexpr uint64_t kP1 = 0x00000000ffffffffULL;
inline constexpr uint64_t kP3 = 0xffffffff00000001ULL;

inline uint64_t AddCarry(uint64_t a, uint64_t b, uint64_t& carry) {
  u128 s = static_cast<u128>(a) + b + carry;
  carry = static_cast<uint64_t>(s >> 64);
  return static_cast<uint64_t>(s);
}

inline uint64_t SubBorrow(uint64_t a, uint64_t b, uint64_t& borrow) {
  u128 d = static_cast<u128>(a) - b - borrow;
  borrow = static_cast<uint64_t>(d >> 64) & 1;
  return static_cast<uint64_t>(d);
}

// r + top * 2^256 < 2p  ->  that value mod p.
inline Fe ReduceOnce(const uint64_t r[4], uint64_t top) {
  uint64_t b = 0;
  uint64_t s0 = SubBorrow(r[0], kP0, b);
  uint64_t s1 = SubBorrow(r[1], kP1, b);
  uint64_t s2 = SubBorrow(r[2], 0, b);
  uint64_t s3 = SubBorrow(r[3], kP3, b);
  // Keep r only when it is below p: no top bit and the subtraction borrowed.
  uint64_t keep = 0 - (b & (top ^ 1));
  return Fe{{(r[0] & keep) | (s0 & ~keep), (r[1] & keep) | (s1 & ~keep),
             (r[2] & keep) | (s2 & ~keep), (r[3] & keep) | (s3 & ~keep)}};
}

// Montgomery reduction of t < p * 2^256: t / 2^256 mod p. Since p = -1 mod 2^64, the factor
// that clears a limb is the limb itself.
inline Fe MontReduce(uint64_t t[8]) {
  uint64_t top = 0;
  for (int i = 0; i < 4; i++) {
    uint64_t m = t[i];
    u128 acc = static_cast<u128>(m) * kP0 + t[i];
    uint64_t c = static_cast<uint64_t>(acc >> 64);
    acc = static_cast<u128>(m) * kP1 + t[i + 1] + c;
    t[i + 1] = static_cast<uint64_t>(acc);
    c = static_cast<uint64_t>(acc >> 64);
    acc = static_cast<u128>(t[i + 2]) + c;
    t[i + 2] = static_cast<uint64_t>(acc);
    c = static_cast<uint64_t>(acc >> 64);
    acc = static_cast<u128>(m) * kP3 + t[i + 3] + c;
    t[i + 3] = static_cast<uint64_t>(acc);
    c = static_cast<uint64_t>(acc >> 64);
    acc = static_cast<u128>(t[i + 4]) + c + top;
    t[i + 4] = static_cast<uint64_t>(acc);
    top = static_cast<uint64_t>(acc >> 64);
  }
  return ReduceOnce(t + 4, top);
}

}  // namespace field_detail

inline Fe FeZero() { return Fe{{0, 0, 0, 0}}; }

// 2^256 mod p.
inline Fe FeOne() { return Fe{{1, 0xffffffff00000000ULL, 0xffffffffffffffffULL, 0xfffffffeULL}}; }

inline bool FeIsZero(const Fe& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }

inline bool FeEqual(const Fe& a, const Fe& b) {
  return ((a.v[0] ^ b.v[0]) | (a.v[1] ^ b.v[1]) | (a.v[2] ^ b.v[2]) | (a.v[3] ^ b.v[3])) == 0;
}

inline Fe FeAdd(const Fe& a, const Fe& b) {
  using namespace field_detail;
  uint64_t c = 0;
  uint64_t r[4];
  for (int i = 0; i < 4; i++) r[i] = AddCarry(a.v[i], b.v[i], c);
  return ReduceOnce(r, c);
}

inline Fe FeSub(const Fe& a, const Fe& b) {
  using namespace field_detail;
  uint64_t bw = 0;
  uint64_t r[4];
  for (int i = 0; i < 4; i++) r[i] = SubBorrow(a.v[i], b.v[i], bw);
  // On a borrow, add p back (mod 2^256).
  uint64_t mask = 0 - bw;
  uint64_t c = 0;
  r[0] = AddCarry(r[0], kP0 & mask, c);
  r[1] = AddCarry(r[1], kP1 & mask, c);
  r[2] = AddCarry(r[2], 0, c);
  r[3] = AddCarry(r[3], kP3 & mask, c);
  return Fe{{r[0], r[1], r[2], r[3]}};
}

inline Fe FeNeg(const Fe& a) { return FeSub(FeZero(), a); }

inline Fe FeMul(const Fe& a, const Fe& b) {
  using namespace field_detail;
  uint64_t t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 4; i++) {
    uint64_t c = 0;
    for (int j = 0; j < 4; j++) {
      u128 acc = static_cast<u128>(a.v[i]) * b.v[j] + t[i + j] + c;
      t[i + j] = static_cast<uint64_t>(acc);
      c = static_cast<uint64_t>(acc >> 64);
    }
    t[i + 4] = c;
  }
  return MontReduce(t);
}

inline Fe FeSqr(const Fe& a) {
  using namespace field_detail;
  // The six cross products once, doubled, then the four squares.
  uint64_t t[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 3; i++) {
    uint64_t c = 0;
    for (int j = i + 1; j < 4; j++) {
      u128 acc = static_cast<u128>(a.v[i]) * a.v[j] + t[i + j] + c;
      t[i + j] = static_cast<uint64_t>(acc);
      c = static_cast<uint64_t>(acc >> 64);
    }
    t[i + 4] = c;
  }
  uint64_t hi = 0;
  for (int i = 0; i < 8; i++) {
    uint64_t next = t[i] >> 63;
    t[i] = (t[i] << 1) | hi;
    hi = next;
  }
  uint64_t c = 0;
  for (int i = 0; i < 4; i++) {
    u128 sq = static_cast<u128>(a.v[i]) * a.v[i];
    t[2 * i] = AddCarry(t[2 * i], static_cast<uint64_t>(sq), c);
    t[2 * i + 1] = AddCarry(t[2 * i + 1], static_cast<uint64_t>(sq >> 64), c);
  }
  return MontReduce(t);
}

inline Fe FeFromMont(const Fe& a) {
  uint64_t t[8] = {a.v[0], a.v[1], a.v[2], a.v[3], 0, 0, 0, 0};
  return field_detail::MontReduce(t);
}

}  // namespace moxel::crypto::p256
