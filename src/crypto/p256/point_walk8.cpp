#include "crypto/p256/point_walk8.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include "crypto/p256/field_ifma.h"

namespace moxel::crypto::p256 {
namespace {

// The table of PointWalk in the 52-bit form, fully reduced, so that it can be broadcast to every
// lane from memory.
struct Table8 {
  Fe52 x[PointWalk::kHalf];
  Fe52 y[PointWalk::kHalf];
  Fe52 neg_y[PointWalk::kHalf];  // p - y, for the points -Q
  Fe52 step_x, step_y;
};
const Table8* table8 = nullptr;

}  // namespace

Error PointWalk8::Init() {
  if (Error err = PointWalk::Init()) return err;
  static std::once_flag once;
  std::call_once(once, [] {
    auto t = std::make_unique<Table8>();
    const PointWalk::Table& src = *PointWalk::table_;
    for (int i = 0; i < kHalf; i++) {
      t->x[i] = Fe52FromFe(src.multiples[static_cast<size_t>(i)].x);
      t->y[i] = Fe52FromFe(src.multiples[static_cast<size_t>(i)].y);
      t->neg_y[i] = Fe52FromFe(FeNeg(src.multiples[static_cast<size_t>(i)].y));
    }
    t->step_x = Fe52FromFe(src.step.x);
    t->step_y = Fe52FromFe(src.step.y);
    table8 = t.release();
  });
  return Error();
}

void* PointWalk8::operator new(size_t size) {
  // Whole pairs of cache lines, like the walker state, so that no two workers share one.
  constexpr size_t kAlign = alignof(PointWalk8);
  void* p = std::aligned_alloc(kAlign, (size + kAlign - 1) / kAlign * kAlign);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void PointWalk8::operator delete(void* p) { std::free(p); }

std::unique_ptr<PointWalk8> PointWalk8::New() {
  return std::unique_ptr<PointWalk8>(new PointWalk8);
}

void PointWalk8::Start(int lane, const AffinePoint& p) {
  Fe52 x = Fe52FromFe(p.x), y = Fe52FromFe(p.y);
  for (int i = 0; i < 5; i++) {
    cx_[i][lane] = x.v[i];
    cy_[i][lane] = y.v[i];
  }
  center_offset_[lane] = 0;
}

#if defined(__x86_64__)

// GCC 12 reports the deliberately undefined pass-through operand inside its own AVX-512
// intrinsics as uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

MOXEL_IFMA_INLINE Fe8 Load(const uint64_t (&limbs)[5][8]) {
  Fe8 r;
  for (int i = 0; i < 5; i++) r.l[i] = _mm512_load_si512(limbs[i]);
  return r;
}

MOXEL_IFMA_INLINE void StoreTo(const Fe8& a, uint64_t (&limbs)[5][8]) {
  for (int i = 0; i < 5; i++) _mm512_store_si512(limbs[i], a.l[i]);
}

// A plain value below 2^256 in 52-bit limbs as four 64-bit words, least significant first.
MOXEL_IFMA_INLINE void Words64(const Fe8& a, __m512i (&w)[4]) {
  const __m512i* l = a.l;
  w[0] = _mm512_or_si512(l[0], _mm512_slli_epi64(l[1], 52));
  w[1] = _mm512_or_si512(_mm512_srli_epi64(l[1], 12), _mm512_slli_epi64(l[2], 40));
  w[2] = _mm512_or_si512(_mm512_srli_epi64(l[2], 24), _mm512_slli_epi64(l[3], 28));
  w[3] = _mm512_or_si512(_mm512_srli_epi64(l[3], 36), _mm512_slli_epi64(l[4], 16));
}

// Both candidates' coordinates of the points (x, y), each below 2^260, out of Montgomery form,
// as half `half` of words. Big-endian word 2k of a coordinate is the high half of its 64-bit
// word 3 - k, word 2k + 1 the low half.
MOXEL_IFMA_INLINE void Output(const Fe8& x, const Fe8& y, PairWords& words, int half) {
  const Fe8 plain_y = Fe8FromMont(y);
  const Fe8 zero{};
  __m512i wx[4], wy[4], wn[4];
  Words64(Fe8FromMont(x), wx);
  Words64(plain_y, wy);
  // p - y lies in [1, p - 1]: no point of P-256 has y = 0, the group's order being odd. (A lane
  // whose batch met a table point holds garbage, but the walker drops its candidates.)
  Words64(ifma_detail::SubWith(zero, plain_y, ifma_detail::kP), wn);
  for (int k = 0; k < 4; k++) {
    const __m512i xw = wx[3 - k], yw = wy[3 - k], nw = wn[3 - k];
    _mm256_store_si256(reinterpret_cast<__m256i*>(&words.x[2 * k][8 * half]),
                       _mm512_cvtepi64_epi32(_mm512_srli_epi64(xw, 32)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(&words.x[2 * k + 1][8 * half]),
                       _mm512_cvtepi64_epi32(xw));
    // 32-bit lane 2l from the point of walk l, lane 2l + 1 from its mirror.
    _mm512_store_si512(words.y[half][2 * k],
                       _mm512_mask_blend_epi32(0xaaaa, _mm512_srli_epi64(yw, 32), nw));
    _mm512_store_si512(words.y[half][2 * k + 1],
                       _mm512_mask_blend_epi32(0xaaaa, yw, _mm512_slli_epi64(nw, 32)));
  }
}

// 6p limb by limb, for differences whose subtrahend is below 6p.
constexpr uint64_t k6P[5] = {6 * ifma_detail::kP[0], 6 * ifma_detail::kP[1], 6 * ifma_detail::kP[2],
                             6 * ifma_detail::kP[3], 6 * ifma_detail::kP[4]};

// cx + qx with the limbs left uncarried (each below 2^53): it is only ever subtracted, and the
// subtraction carries every limb anyway.
MOXEL_IFMA_INLINE Fe8 SumX(const Fe8& cx, const Fe8& qx) {
  Fe8 r;
  for (int i = 0; i < 5; i++) r.l[i] = _mm512_add_epi64(cx.l[i], qx.l[i]);
  return r;
}

// C + Q for Q = (qx, qy), d = 1 / (qx - cx) and sum_x = cx + qx below 3p. The x of the sum is
// left below 6p rather than folded: what reads it takes that (the conversion out of Montgomery
// form anything below 2^260; cx + 6p - x, below 8p, times l, below 2p, stays under p * 2^260).
MOXEL_IFMA_INLINE void Add(const Fe8& cx, const Fe8& cy, const Fe8& sum_x, const Fe8& qy,
                           const Fe8& d, Fe8& x, Fe8& y) {
  const Fe8 l = Fe8Mul(Fe8Sub2p(qy, cy), d);
  // The square and the product feed only subtractions, which carry their limbs.
  x = Fe8Sub4p(ifma_detail::Sqr<false>(l), sum_x);
  y = Fe8Sub2p(ifma_detail::Mul<false>(l, ifma_detail::SubWith(cx, x, k6P)), cy);
}

}  // namespace

MOXEL_IFMA_TARGET uint8_t PointWalk8::Prepare() {
  const Table8& t = *table8;
  const Fe8 cx = Load(cx_);
  auto diff = [&](int i) MOXEL_IFMA_TARGET {
    return Fe8Sub2p(Fe8Broadcast(i < kHalf ? t.x[i] : t.step_x), cx);
  };
  return static_cast<uint8_t>(Fe8BatchInverse(kHalf + 1, diff, reinterpret_cast<Fe8*>(inverses_)));
}

MOXEL_IFMA_TARGET void PointWalk8::Emit(PairWords& words, EmitFn emit, void* arg) {
  const Table8& t = *table8;
  const Fe8 cx = Load(cx_), cy = Load(cy_);
  Output(cx, cy, words, 0);
  emit(arg, 0, 0);
  // Four table points at a time: eight independent sums, which the core can overlap; each sum
  // alone is one long chain of dependent multiplications.
  static_assert(kHalf % 4 == 0);
  for (int i = 0; i < kHalf; i += 4) {
    Fe8 x[8], y[8];
    for (int j = 0; j < 4; j++) {
      const Fe8 d = Load(inverses_[i + j]);
      const Fe8 sum_x = SumX(cx, Fe8Broadcast(t.x[i + j]));
      Add(cx, cy, sum_x, Fe8Broadcast(t.y[i + j]), d, x[2 * j], y[2 * j]);
      // C - Q: the same difference of x, the negated y of Q.
      Add(cx, cy, sum_x, Fe8Broadcast(t.neg_y[i + j]), d, x[2 * j + 1], y[2 * j + 1]);
    }
    for (int j = 0; j < 4; j++) {
      Output(x[2 * j], y[2 * j], words, 1);
      emit(arg, i + j + 1, 1);
      Output(x[2 * j + 1], y[2 * j + 1], words, 0);
      emit(arg, -(i + j + 1), 0);
    }
  }
  Fe8 x, y;
  Add(cx, cy, SumX(cx, Fe8Broadcast(t.step_x)), Fe8Broadcast(t.step_y), Load(inverses_[kHalf]), x,
      y);
  StoreTo(Fe8Fold(x), cx_);
  StoreTo(Fe8Fold(y), cy_);
  for (int64_t& offset : center_offset_) offset += kBatch;
}

#pragma GCC diagnostic pop

#else

uint8_t PointWalk8::Prepare() { return 0xff; }
void PointWalk8::Emit(PairWords&, EmitFn, void*) {}

#endif

}  // namespace moxel::crypto::p256
