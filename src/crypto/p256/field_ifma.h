// Arithmetic in the P-256 base field on eight elements at once, one per 64-bit lane of a 512-bit
// vector, with the AVX-512 IFMA multiply-add instructions (52-bit products).
//
// A Fe8 holds eight field elements in Montgomery form with R = 2^260, as five 52-bit limbs per
// lane, least significant first. Limbs are kept below 2^52 (the instructions read 52 bits of
// each factor) but values are only partly reduced; each operation states the bound it needs and
// the one it gives, in multiples of p:
//   Mul, Sqr:  a * b < p * 2^260 (both below 4p will do)  ->  below 2p
//   Add:       sum below 2^260                             ->  a + b
//   Sub2p:     b below 2p                                  ->  a + 2p - b
//   Sub4p:     b below 4p                                  ->  a + 4p - b
//   Fold:      below 2^260                                 ->  below 2p
//   Canonical: below 2p                                    ->  below p
//   FromMont:  below 2^260                                 ->  the plain value, below p
//
// The inline operations may be called only from functions compiled for these instructions
// (MOXEL_IFMA_TARGET), and only when HasIfma() is true. The Fe52 functions at the end run one
// operation on plain arrays, for tests and for setting up; they too require HasIfma().
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "crypto/p256/field.h"

namespace moxel::crypto::p256 {

// Whether this CPU runs AVX-512 IFMA (and the AVX-512 F and BW instructions used beside it).
bool HasIfma();

// One element as five 52-bit limbs, least significant first.
struct Fe52 {
  uint64_t v[5];
};

// The 52-bit Montgomery form (R = 2^260) of a 64-bit-limb element (R = 2^256), fully reduced,
// and back. Pure 64-bit code, callable anywhere.
Fe52 Fe52FromFe(const Fe& a);
Fe Fe52ToFe(const Fe52& a);

// One vector operation on eight lanes of plain arrays: out[l] = op(a[l], b[l]); b is ignored by
// the unary ones. Inputs must meet the bounds above.
enum class Fe8Op { kMul, kSqr, kAdd, kSub2p, kSub4p, kFold, kCanonical, kFromMont, kInv };
void Fe8Apply(Fe8Op op, const Fe52 a[8], const Fe52 b[8], Fe52 out[8]);
// Montgomery's batch inversion as the walk runs it, over n columns of eight lanes: out[i][l] is
// the inverse of in[i][l]; a lane in which some input is 0 mod p gets garbage throughout and its
// bit set in the returned mask.
uint8_t Fe8BatchInvert(const Fe52 (*in)[8], Fe52 (*out)[8], int n);

#if defined(__x86_64__)

#define MOXEL_IFMA_TARGET __attribute__((target("avx512f,avx512bw,avx512ifma")))
#define MOXEL_IFMA_INLINE MOXEL_IFMA_TARGET __attribute__((always_inline)) inline

struct Fe8 {
  __m512i l[5];
};

namespace ifma_detail {

inline constexpr uint64_t kMask52 = (uint64_t{1} << 52) - 1;
// p, 2p and 4p in 52-bit limbs.
inline constexpr uint64_t kP[5] = {0xfffffffffffff, 0xfffffffffff, 0, 0x1000000000, 0xffffffff0000};
inline constexpr uint64_t k2P[5] = {0xffffffffffffe, 0x1fffffffffff, 0, 0x2000000000,
                                    0x1fffffffe0000};
inline constexpr uint64_t k4P[5] = {0xffffffffffffc, 0x3fffffffffff, 0, 0x4000000000,
                                    0x3fffffffc0000};

MOXEL_IFMA_INLINE __m512i Set(uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }

// Carries each limb's bits above 52 into the next; limbs may be negative (arithmetic shifts),
// as long as the value is not.
MOXEL_IFMA_INLINE void NormalizeSigned(__m512i l[5]) {
  const __m512i mask = Set(kMask52);
  for (int i = 0; i < 4; i++) {
    l[i + 1] = _mm512_add_epi64(l[i + 1], _mm512_srai_epi64(l[i], 52));
    l[i] = _mm512_and_si512(l[i], mask);
  }
}

MOXEL_IFMA_INLINE void NormalizeUnsigned(__m512i l[5]) {
  const __m512i mask = Set(kMask52);
  for (int i = 0; i < 4; i++) {
    l[i + 1] = _mm512_add_epi64(l[i + 1], _mm512_srli_epi64(l[i], 52));
    l[i] = _mm512_and_si512(l[i], mask);
  }
}

// The Montgomery reduction rounds over t[0..5], a running sum of 52-bit columns: since p is -1
// modulo 2^52, the multiple of p that clears the lowest limb is that limb itself. Limb 2 of p is
// zero and is skipped.
MOXEL_IFMA_INLINE void ReduceRound(__m512i& t0, __m512i& t1, __m512i& t2, __m512i& t3, __m512i& t4,
                                   __m512i& t5) {
  const __m512i m = _mm512_and_si512(t0, Set(kMask52));
  t0 = _mm512_madd52lo_epu64(t0, m, Set(kP[0]));
  t1 = _mm512_madd52hi_epu64(t1, m, Set(kP[0]));
  t1 = _mm512_madd52lo_epu64(t1, m, Set(kP[1]));
  t2 = _mm512_madd52hi_epu64(t2, m, Set(kP[1]));
  t3 = _mm512_madd52lo_epu64(t3, m, Set(kP[3]));
  t4 = _mm512_madd52hi_epu64(t4, m, Set(kP[3]));
  t4 = _mm512_madd52lo_epu64(t4, m, Set(kP[4]));
  t5 = _mm512_madd52hi_epu64(t5, m, Set(kP[4]));
  // The lowest limb is now a multiple of 2^52: pass its carry on.
  t1 = _mm512_add_epi64(t1, _mm512_srli_epi64(t0, 52));
}

}  // namespace ifma_detail

MOXEL_IFMA_INLINE Fe8 Fe8Broadcast(const Fe52& a) {
  Fe8 r;
  for (int i = 0; i < 5; i++) r.l[i] = ifma_detail::Set(a.v[i]);
  return r;
}

namespace ifma_detail {
// Fe8Mul and Fe8Sqr, without their last carry pass when !kCarry: the limbs stay below 2^58, which
// only a subtraction's first operand accepts (it carries every limb itself).
template <bool kCarry>
MOXEL_IFMA_INLINE Fe8 Mul(const Fe8& a, const Fe8& b) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i t0 = zero, t1 = zero, t2 = zero, t3 = zero, t4 = zero, t5 = zero;
  for (int i = 0; i < 5; i++) {
    const __m512i ai = a.l[i];
    t0 = _mm512_madd52lo_epu64(t0, ai, b.l[0]);
    t1 = _mm512_madd52hi_epu64(t1, ai, b.l[0]);
    t1 = _mm512_madd52lo_epu64(t1, ai, b.l[1]);
    t2 = _mm512_madd52hi_epu64(t2, ai, b.l[1]);
    t2 = _mm512_madd52lo_epu64(t2, ai, b.l[2]);
    t3 = _mm512_madd52hi_epu64(t3, ai, b.l[2]);
    t3 = _mm512_madd52lo_epu64(t3, ai, b.l[3]);
    t4 = _mm512_madd52hi_epu64(t4, ai, b.l[3]);
    t4 = _mm512_madd52lo_epu64(t4, ai, b.l[4]);
    t5 = _mm512_madd52hi_epu64(t5, ai, b.l[4]);
    ReduceRound(t0, t1, t2, t3, t4, t5);
    // Drop the cleared limb: the sum moves down 52 bits.
    t0 = t1;
    t1 = t2;
    t2 = t3;
    t3 = t4;
    t4 = t5;
    t5 = zero;
  }
  Fe8 r{{t0, t1, t2, t3, t4}};
  if constexpr (kCarry) NormalizeUnsigned(r.l);
  return r;
}
}  // namespace ifma_detail

MOXEL_IFMA_INLINE Fe8 Fe8Mul(const Fe8& a, const Fe8& b) { return ifma_detail::Mul<true>(a, b); }

// a * a with each cross product a_i * a_j (i < j) computed once and doubled: 15 products
// instead of 25, then the same reduction rounds as Fe8Mul over the ten columns. A column holds at
// most a few dozen 52-bit parts, far inside 64 bits.
namespace ifma_detail {
template <bool kCarry>
MOXEL_IFMA_INLINE Fe8 Sqr(const Fe8& a) {
  const __m512i zero = _mm512_setzero_si512();
  __m512i t[11];
  for (__m512i& c : t) c = zero;
  for (int i = 0; i < 5; i++) {
    for (int j = i + 1; j < 5; j++) {
      t[i + j] = _mm512_madd52lo_epu64(t[i + j], a.l[i], a.l[j]);
      t[i + j + 1] = _mm512_madd52hi_epu64(t[i + j + 1], a.l[i], a.l[j]);
    }
  }
  for (int k = 1; k < 10; k++) t[k] = _mm512_add_epi64(t[k], t[k]);
  for (int i = 0; i < 5; i++) {
    t[2 * i] = _mm512_madd52lo_epu64(t[2 * i], a.l[i], a.l[i]);
    t[2 * i + 1] = _mm512_madd52hi_epu64(t[2 * i + 1], a.l[i], a.l[i]);
  }
  for (int i = 0; i < 5; i++) ReduceRound(t[i], t[i + 1], t[i + 2], t[i + 3], t[i + 4], t[i + 5]);
  Fe8 r{{t[5], t[6], t[7], t[8], t[9]}};
  if constexpr (kCarry) NormalizeUnsigned(r.l);
  return r;
}
}  // namespace ifma_detail

MOXEL_IFMA_INLINE Fe8 Fe8Sqr(const Fe8& a) { return ifma_detail::Sqr<true>(a); }

MOXEL_IFMA_INLINE Fe8 Fe8Add(const Fe8& a, const Fe8& b) {
  Fe8 r;
  for (int i = 0; i < 5; i++) r.l[i] = _mm512_add_epi64(a.l[i], b.l[i]);
  ifma_detail::NormalizeUnsigned(r.l);
  return r;
}

namespace ifma_detail {
MOXEL_IFMA_INLINE Fe8 SubWith(const Fe8& a, const Fe8& b, const uint64_t (&kp)[5]) {
  Fe8 r;
  for (int i = 0; i < 5; i++) {
    r.l[i] = _mm512_sub_epi64(_mm512_add_epi64(a.l[i], Set(kp[i])), b.l[i]);
  }
  NormalizeSigned(r.l);
  return r;
}
}  // namespace ifma_detail

MOXEL_IFMA_INLINE Fe8 Fe8Sub2p(const Fe8& a, const Fe8& b) {
  return ifma_detail::SubWith(a, b, ifma_detail::k2P);
}
MOXEL_IFMA_INLINE Fe8 Fe8Sub4p(const Fe8& a, const Fe8& b) {
  return ifma_detail::SubWith(a, b, ifma_detail::k4P);
}

// The bits from 2^256 up, h (below 2^4 for a value below 2^260), are worth
// h * (2^224 - 2^192 - 2^96 + 1) modulo p: a positive amount below 2^228, which added to the bits
// below 2^256 stays under 2p.
MOXEL_IFMA_INLINE Fe8 Fe8Fold(const Fe8& a) {
  using namespace ifma_detail;
  Fe8 r = a;
  const __m512i h = _mm512_srli_epi64(a.l[4], 48);
  r.l[4] = _mm512_and_si512(a.l[4], Set((uint64_t{1} << 48) - 1));
  r.l[0] = _mm512_add_epi64(r.l[0], h);
  r.l[1] = _mm512_sub_epi64(r.l[1], _mm512_slli_epi64(h, 44));  // 2^96 = 2^52 * 2^44
  r.l[3] = _mm512_sub_epi64(r.l[3], _mm512_slli_epi64(h, 36));  // 2^192 = 2^156 * 2^36
  r.l[4] = _mm512_add_epi64(r.l[4], _mm512_slli_epi64(h, 16));  // 2^224 = 2^208 * 2^16
  NormalizeSigned(r.l);
  return r;
}

// a - p where that is not negative, else a.
MOXEL_IFMA_INLINE Fe8 Fe8Canonical(const Fe8& a) {
  using namespace ifma_detail;
  Fe8 s;
  for (int i = 0; i < 5; i++) s.l[i] = _mm512_sub_epi64(a.l[i], Set(kP[i]));
  NormalizeSigned(s.l);
  const __mmask8 negative = _mm512_cmplt_epi64_mask(s.l[4], _mm512_setzero_si512());
  Fe8 r;
  for (int i = 0; i < 5; i++) r.l[i] = _mm512_mask_blend_epi64(negative, s.l[i], a.l[i]);
  return r;
}

// a / 2^260 mod p: the reduction rounds alone. For a below 2^260 the result is at most p, and p
// only for a multiple of p, which the final step maps to 0.
MOXEL_IFMA_INLINE Fe8 Fe8FromMont(const Fe8& a) {
  using namespace ifma_detail;
  const __m512i zero = _mm512_setzero_si512();
  __m512i t0 = a.l[0], t1 = a.l[1], t2 = a.l[2], t3 = a.l[3], t4 = a.l[4], t5 = zero;
  for (int i = 0; i < 5; i++) {
    ReduceRound(t0, t1, t2, t3, t4, t5);
    t0 = t1;
    t1 = t2;
    t2 = t3;
    t3 = t4;
    t4 = t5;
    t5 = zero;
  }
  Fe8 r{{t0, t1, t2, t3, t4}};
  NormalizeUnsigned(r.l);
  return Fe8Canonical(r);
}

// Lanes whose value is 0 mod p, for a below 2p.
MOXEL_IFMA_INLINE __mmask8 Fe8IsZero(const Fe8& a) {
  Fe8 c = Fe8Canonical(a);
  __m512i any = _mm512_or_si512(_mm512_or_si512(c.l[0], c.l[1]),
                                _mm512_or_si512(_mm512_or_si512(c.l[2], c.l[3]), c.l[4]));
  return _mm512_cmpeq_epi64_mask(any, _mm512_setzero_si512());
}

// Montgomery's trick: out[i] = 1 / diff(i) for i in [0, n), n >= 1, with one inversion, where
// diff(i) returns a value below 4p and is called twice per index. out holds the prefix products
// on the way. Lanes where some diff(i) is 0 mod p are set in the returned mask; their outputs are
// garbage.
template <typename Diff>
MOXEL_IFMA_INLINE __mmask8 Fe8BatchInverse(int n, Diff&& diff, Fe8* out);

namespace ifma_detail {
MOXEL_IFMA_INLINE Fe8 SqrTimes(Fe8 a, int n) {
  for (int i = 0; i < n; i++) a = Fe8Sqr(a);
  return a;
}
}  // namespace ifma_detail

// a^(p-2), by a fixed chain of 255 squarings and 12 multiplications over the exponent's runs of
// ones: x_k below is a^(2^k - 1). 0 gives 0.
MOXEL_IFMA_INLINE Fe8 Fe8Inv(const Fe8& a) {
  using ifma_detail::SqrTimes;
  Fe8 x2 = Fe8Mul(Fe8Sqr(a), a);
  Fe8 x3 = Fe8Mul(Fe8Sqr(x2), a);
  Fe8 x6 = Fe8Mul(SqrTimes(x3, 3), x3);
  Fe8 x12 = Fe8Mul(SqrTimes(x6, 6), x6);
  Fe8 x15 = Fe8Mul(SqrTimes(x12, 3), x3);
  Fe8 x30 = Fe8Mul(SqrTimes(x15, 15), x15);
  Fe8 x32 = Fe8Mul(SqrTimes(x30, 2), x2);
  // p - 2 = ones(32) 0...01 (32 bits) zeros(96) ones(94) 0 1, from the top.
  Fe8 r = Fe8Mul(SqrTimes(x32, 32), a);
  r = SqrTimes(r, 96);
  r = Fe8Mul(SqrTimes(r, 32), x32);
  r = Fe8Mul(SqrTimes(r, 32), x32);
  r = Fe8Mul(SqrTimes(r, 30), x30);
  return Fe8Mul(SqrTimes(r, 2), a);
}

template <typename Diff>
MOXEL_IFMA_INLINE __mmask8 Fe8BatchInverse(int n, Diff&& diff, Fe8* out) {
  if (n >= 4) {
    // Four chains of prefix products, over the indices i mod 4, so that four independent
    // multiplications are in flight: one chain alone waits on each product in turn.
    Fe8 acc[4];
    for (int c = 0; c < 4; c++) {
      acc[c] = Fe8Fold(diff(c));
      out[c] = acc[c];
    }
    for (int i = 4; i < n; i++) {
      acc[i & 3] = Fe8Mul(acc[i & 3], diff(i));
      out[i] = acc[i & 3];
    }
    const Fe8 low = Fe8Mul(acc[0], acc[1]), high = Fe8Mul(acc[2], acc[3]);
    const Fe8 total = Fe8Mul(low, high);
    const __mmask8 zero = Fe8IsZero(total);
    const Fe8 inv_total = Fe8Inv(total);
    // The inverses of the four chains' products.
    const Fe8 inv_low = Fe8Mul(inv_total, high), inv_high = Fe8Mul(inv_total, low);
    Fe8 inv[4] = {Fe8Mul(inv_low, acc[1]), Fe8Mul(inv_low, acc[0]), Fe8Mul(inv_high, acc[3]),
                  Fe8Mul(inv_high, acc[2])};
    for (int i = n - 1; i > 3; i--) {
      out[i] = Fe8Mul(inv[i & 3], out[i - 4]);
      inv[i & 3] = Fe8Mul(inv[i & 3], diff(i));
    }
    for (int c = 0; c < 4; c++) out[c] = inv[c];
    return zero;
  }
  Fe8 acc = Fe8Fold(diff(0));
  out[0] = acc;
  for (int i = 1; i < n; i++) {
    acc = Fe8Mul(acc, diff(i));
    out[i] = acc;
  }
  const __mmask8 zero = Fe8IsZero(acc);
  Fe8 inv = Fe8Inv(acc);
  for (int i = n - 1; i > 0; i--) {
    out[i] = Fe8Mul(inv, out[i - 1]);
    inv = Fe8Mul(inv, diff(i));
  }
  out[0] = inv;
  return zero;
}

#endif

}  // namespace moxel::crypto::p256
