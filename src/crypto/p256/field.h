// Arithmetic in the P-256 base field, integers modulo p = 2^256 - 2^224 + 2^192 + 2^96 - 1.
//
// A Fe holds a field element in Montgomery form (x * 2^256 mod p) as four 64-bit limbs, least
// significant first, always fully reduced (< p). The functions are pure, branch-free apart from
// loop bounds, and may be called from any thread. Outputs may alias inputs.
//
// The operations are defined inline below: the key search spends most of its time in FeMul and
// FeSqr, and a call per multiplication would cost a good part of it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace moxel::crypto::p256 {

struct Fe {
  uint64_t v[4];
};

// The element from 32 big-endian bytes; any 256-bit value is accepted and reduced mod p.
Fe FeFromBytes(std::span<const uint8_t, 32> in);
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
// FeMul with the BMI2 and ADX instructions (mulx and two carry chains at once), on x86-64 only,
// and only where HasMulx() is true.
bool HasMulx();
inline Fe FeMulMulx(const Fe& a, const Fe& b);
// The two forms of multiplication, for code that takes either as a template argument: chosen once
// (HasMulx()), they are the same arithmetic and give the same results.
struct FieldPortable {
  static Fe Mul(const Fe& a, const Fe& b) { return FeMul(a, b); }
  static Fe Sqr(const Fe& a) { return FeSqr(a); }
};
// Squaring keeps the C form: written with mulx it was no faster where the walk's other work
// hides it, and slower along the inversion's chain of squarings, whose latency counts.
struct FieldMulx {
  static Fe Mul(const Fe& a, const Fe& b) { return FeMulMulx(a, b); }
  static Fe Sqr(const Fe& a) { return FeSqr(a); }
};
// FeInv with the multiplications of F.
template <typename F>
Fe FeInvWith(const Fe& a);
// The ordinary value of a as limbs (a Montgomery reduction of a alone).
inline Fe FeFromMont(const Fe& a);
// The 32 big-endian bytes of the element's ordinary (non-Montgomery) value.
inline void FeToBytes(const Fe& a, std::span<uint8_t, 32> out);
// The bytes of a and of -a, for the two points (x, y) and (x, -y) that share an x coordinate.
inline void FeToBytesWithNeg(const Fe& a, std::span<uint8_t, 32> out, std::span<uint8_t, 32> neg);

// ---- Implementation ----

namespace field_detail {

__extension__ typedef unsigned __int128 u128;

// p, least significant limb first. Limb 2 is zero, which the reduction uses.
inline constexpr uint64_t kP0 = 0xffffffffffffffffULL;
inline constexpr uint64_t kP1 = 0x00000000ffffffffULL;
inline constexpr uint64_t kP3 = 0xffffffff00000001ULL;

// Add and subtract with carry. On x86-64 the intrinsics compile to adc/sbb chains; the portable
// forms through 128-bit integers cost several times as much there.
#if defined(__x86_64__)
inline uint64_t AddCarry(uint64_t a, uint64_t b, unsigned char& carry) {
  unsigned long long r;
  carry = _addcarry_u64(carry, a, b, &r);
  return r;
}
inline uint64_t SubBorrow(uint64_t a, uint64_t b, unsigned char& borrow) {
  unsigned long long r;
  borrow = _subborrow_u64(borrow, a, b, &r);
  return r;
}
#else
inline uint64_t AddCarry(uint64_t a, uint64_t b, unsigned char& carry) {
  u128 s = static_cast<u128>(a) + b + carry;
  carry = static_cast<unsigned char>(s >> 64);
  return static_cast<uint64_t>(s);
}
inline uint64_t SubBorrow(uint64_t a, uint64_t b, unsigned char& borrow) {
  u128 d = static_cast<u128>(a) - b - borrow;
  borrow = static_cast<unsigned char>((d >> 64) & 1);
  return static_cast<uint64_t>(d);
}
#endif

// r + top * 2^256 < 2p  ->  that value mod p.
inline Fe ReduceOnce(const uint64_t r[4], unsigned char top) {
  unsigned char b = 0;
  uint64_t s0 = SubBorrow(r[0], kP0, b);
  uint64_t s1 = SubBorrow(r[1], kP1, b);
  uint64_t s2 = SubBorrow(r[2], 0, b);
  uint64_t s3 = SubBorrow(r[3], kP3, b);
  // Keep r only when it is below p: no top bit and the subtraction borrowed.
  uint64_t keep = 0 - static_cast<uint64_t>(b & (top ^ 1));
  return Fe{{(r[0] & keep) | (s0 & ~keep), (r[1] & keep) | (s1 & ~keep),
             (r[2] & keep) | (s2 & ~keep), (r[3] & keep) | (s3 & ~keep)}};
}

// Montgomery reduction of t < p * 2^256: t / 2^256 mod p. Since p = -1 mod 2^64, the factor that
// clears the lowest limb is the limb itself, and m * p + m = m * 2^96 + m * kP3 * 2^192 needs a
// single multiplication. Four such rounds on the low half leave a value below 2^256, to which
// the high half is added; the sum is below 2p.
inline Fe MontReduce(const uint64_t t[8]) {
  uint64_t a0 = t[0], a1 = t[1], a2 = t[2], a3 = t[3];
  for (int i = 0; i < 4; i++) {
    uint64_t m = a0;
    u128 mp = static_cast<u128>(m) * kP3;
    unsigned char c = 0;
    a0 = AddCarry(a1, m << 32, c);
    a1 = AddCarry(a2, m >> 32, c);
    a2 = AddCarry(a3, static_cast<uint64_t>(mp), c);
    a3 = static_cast<uint64_t>(mp >> 64) + c;
  }
  unsigned char c = 0;
  uint64_t r[4];
  r[0] = AddCarry(a0, t[4], c);
  r[1] = AddCarry(a1, t[5], c);
  r[2] = AddCarry(a2, t[6], c);
  r[3] = AddCarry(a3, t[7], c);
  return ReduceOnce(r, c);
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
  unsigned char c = 0;
  uint64_t r[4];
  for (int i = 0; i < 4; i++) r[i] = AddCarry(a.v[i], b.v[i], c);
  return ReduceOnce(r, c);
}

inline Fe FeSub(const Fe& a, const Fe& b) {
  using namespace field_detail;
  unsigned char bw = 0;
  uint64_t r[4];
  for (int i = 0; i < 4; i++) r[i] = SubBorrow(a.v[i], b.v[i], bw);
  // On a borrow, add p back (mod 2^256).
  uint64_t mask = 0 - static_cast<uint64_t>(bw);
  unsigned char c = 0;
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
  unsigned char c = 0;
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

namespace field_detail {

#if defined(__x86_64__)
// One row of the product a * b: t[i..i+4] += a_i * b, the low halves on the carry flag's chain
// and the high halves on the overflow flag's, which adcx and adox keep apart. t[i+4] starts
// empty; rax must be zero and both flags clear.
// clang-format off
#define MOXEL_MULX_ROW(ai, ti, ti1, ti2, ti3, ti4) \
  "movq " ai ", %%rdx\n\t"                         \
  "mulxq %[b0], %[lo], %[hi]\n\t"                  \
  "adcxq %[lo], " ti "\n\t"                        \
  "adoxq %[hi], " ti1 "\n\t"                       \
  "mulxq %[b1], %[lo], %[hi]\n\t"                  \
  "adcxq %[lo], " ti1 "\n\t"                       \
  "adoxq %[hi], " ti2 "\n\t"                       \
  "mulxq %[b2], %[lo], %[hi]\n\t"                  \
  "adcxq %[lo], " ti2 "\n\t"                       \
  "adoxq %[hi], " ti3 "\n\t"                       \
  "mulxq %[b3], %[lo], " ti4 "\n\t"                \
  "adcxq %[lo], " ti3 "\n\t"                       \
  "adoxq %%rax, " ti4 "\n\t"                       \
  "adcxq %%rax, " ti4 "\n\t"
// clang-format on

// The 512-bit product a * b into t. No row's top limb overflows: after row i the sum is below
// 2^(64 (i + 5)).
inline void MulWideMulx(const Fe& a, const Fe& b, uint64_t t[8]) {
  uint64_t t0, t1, t2, t3, t4, t5, t6, t7, lo, hi;
  asm("movq %[a0], %%rdx\n\t"
      "mulxq %[b0], %[t0], %[t1]\n\t"
      "mulxq %[b1], %[lo], %[t2]\n\t"
      "addq %[lo], %[t1]\n\t"
      "mulxq %[b2], %[lo], %[t3]\n\t"
      "adcq %[lo], %[t2]\n\t"
      "mulxq %[b3], %[lo], %[t4]\n\t"
      "adcq %[lo], %[t3]\n\t"
      "adcq $0, %[t4]\n\t"
      "xorl %%eax, %%eax\n\t" MOXEL_MULX_ROW("%[a1]", "%[t1]", "%[t2]", "%[t3]", "%[t4]", "%[t5]")
      "xorl %%eax, %%eax\n\t" MOXEL_MULX_ROW("%[a2]", "%[t2]", "%[t3]", "%[t4]", "%[t5]", "%[t6]")
      "xorl %%eax, %%eax\n\t" MOXEL_MULX_ROW("%[a3]", "%[t3]", "%[t4]", "%[t5]", "%[t6]", "%[t7]")
      : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4),
        [t5] "=&r"(t5), [t6] "=&r"(t6), [t7] "=&r"(t7), [lo] "=&r"(lo), [hi] "=&r"(hi)
      : [a0] "m"(a.v[0]), [a1] "m"(a.v[1]), [a2] "m"(a.v[2]), [a3] "m"(a.v[3]),
        [b0] "m"(b.v[0]), [b1] "m"(b.v[1]), [b2] "m"(b.v[2]), [b3] "m"(b.v[3])
      : "rax", "rdx", "cc");
  t[0] = t0;
  t[1] = t1;
  t[2] = t2;
  t[3] = t3;
  t[4] = t4;
  t[5] = t5;
  t[6] = t6;
  t[7] = t7;
}
#undef MOXEL_MULX_ROW

#endif

}  // namespace field_detail

#if defined(__x86_64__)
inline Fe FeMulMulx(const Fe& a, const Fe& b) {
  uint64_t t[8];
  field_detail::MulWideMulx(a, b, t);
  return field_detail::MontReduce(t);
}
#else
inline Fe FeMulMulx(const Fe& a, const Fe& b) { return FeMul(a, b); }
#endif

namespace field_detail {
// a^(2^n) with the squaring of F.
template <typename F>
inline Fe SqrTimes(Fe a, int n) {
  for (int i = 0; i < n; i++) a = F::Sqr(a);
  return a;
}
}  // namespace field_detail

template <typename F>
Fe FeInvWith(const Fe& a) {
  // The fixed public exponent p - 2, in bits from the top: 32 ones, 31 zeros and a one, 96
  // zeros, 94 ones, a zero and a one. xn = a^(2^n - 1) builds the runs of ones: 255 squarings
  // and 12 multiplications in all.
  using field_detail::SqrTimes;
  const Fe x1 = a;
  const Fe x2 = F::Mul(F::Sqr(x1), x1);
  const Fe x3 = F::Mul(F::Sqr(x2), x1);
  const Fe x6 = F::Mul(SqrTimes<F>(x3, 3), x3);
  const Fe x12 = F::Mul(SqrTimes<F>(x6, 6), x6);
  const Fe x15 = F::Mul(SqrTimes<F>(x12, 3), x3);
  const Fe x30 = F::Mul(SqrTimes<F>(x15, 15), x15);
  const Fe x32 = F::Mul(SqrTimes<F>(x30, 2), x2);
  Fe r = F::Mul(SqrTimes<F>(x32, 32), x1);
  r = F::Mul(SqrTimes<F>(r, 128), x32);
  r = F::Mul(SqrTimes<F>(r, 32), x32);
  r = F::Mul(SqrTimes<F>(r, 30), x30);
  return F::Mul(SqrTimes<F>(r, 2), x1);
}

namespace field_detail {
inline void StoreBig(const Fe& n, std::span<uint8_t, 32> out) {
  for (int limb = 0; limb < 4; limb++) {
    uint64_t big = n.v[3 - limb];
    if constexpr (std::endian::native == std::endian::little) big = __builtin_bswap64(big);
    std::memcpy(out.data() + 8 * limb, &big, 8);
  }
}
}  // namespace field_detail

inline void FeToBytes(const Fe& a, std::span<uint8_t, 32> out) {
  field_detail::StoreBig(FeFromMont(a), out);
}

inline void FeToBytesWithNeg(const Fe& a, std::span<uint8_t, 32> out, std::span<uint8_t, 32> neg) {
  // Negation commutes with leaving Montgomery form, so the plain value is negated directly:
  // one reduction serves both.
  Fe n = FeFromMont(a);
  field_detail::StoreBig(n, out);
  field_detail::StoreBig(FeNeg(n), neg);
}

}  // namespace moxel::crypto::p256
