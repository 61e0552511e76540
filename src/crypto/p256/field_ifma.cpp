#include "crypto/p256/field_ifma.h"

#include <cstdlib>
#include <memory>

namespace moxel::crypto::p256 {

bool HasIfma() {
#if defined(__x86_64__)
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512ifma");
  }();
  return has;
#else
  return false;
#endif
}

// The 64-bit form holds a * 2^256 mod p; four doublings make it a * 2^260 mod p, fully reduced.
Fe52 Fe52FromFe(const Fe& a) {
  Fe m = a;
  for (int i = 0; i < 4; i++) m = FeAdd(m, m);
  constexpr uint64_t mask = (uint64_t{1} << 52) - 1;
  return Fe52{{m.v[0] & mask, ((m.v[0] >> 52) | (m.v[1] << 12)) & mask,
               ((m.v[1] >> 40) | (m.v[2] << 24)) & mask, ((m.v[2] >> 28) | (m.v[3] << 36)) & mask,
               m.v[3] >> 16}};
}

// Joined into 256 bits (the value must be below 2^256), then divided by 2^4: multiplying by the
// plain value 2^252 in the 64-bit form divides by 2^256.
Fe Fe52ToFe(const Fe52& a) {
  Fe j{{a.v[0] | (a.v[1] << 52), (a.v[1] >> 12) | (a.v[2] << 40), (a.v[2] >> 24) | (a.v[3] << 28),
        (a.v[3] >> 36) | (a.v[4] << 16)}};
  return FeMul(j, Fe{{0, 0, 0, uint64_t{1} << 60}});
}

#if defined(__x86_64__)

// GCC 12 reports the deliberately undefined pass-through operand inside its own AVX-512
// intrinsics as uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

MOXEL_IFMA_TARGET Fe8 Load(const Fe52 a[8]) {
  alignas(64) uint64_t limbs[5][8];
  for (int l = 0; l < 8; l++) {
    for (int i = 0; i < 5; i++) limbs[i][l] = a[l].v[i];
  }
  Fe8 r;
  for (int i = 0; i < 5; i++) r.l[i] = _mm512_load_si512(limbs[i]);
  return r;
}

MOXEL_IFMA_TARGET void Store(const Fe8& r, Fe52 out[8]) {
  alignas(64) uint64_t limbs[5][8];
  for (int i = 0; i < 5; i++) _mm512_store_si512(limbs[i], r.l[i]);
  for (int l = 0; l < 8; l++) {
    for (int i = 0; i < 5; i++) out[l].v[i] = limbs[i][l];
  }
}

}  // namespace

MOXEL_IFMA_TARGET void Fe8Apply(Fe8Op op, const Fe52 a[8], const Fe52 b[8], Fe52 out[8]) {
  Fe8 x = Load(a), y = Load(b), r;
  switch (op) {
    case Fe8Op::kMul:
      r = Fe8Mul(x, y);
      break;
    case Fe8Op::kSqr:
      r = Fe8Sqr(x);
      break;
    case Fe8Op::kAdd:
      r = Fe8Add(x, y);
      break;
    case Fe8Op::kSub2p:
      r = Fe8Sub2p(x, y);
      break;
    case Fe8Op::kSub4p:
      r = Fe8Sub4p(x, y);
      break;
    case Fe8Op::kFold:
      r = Fe8Fold(x);
      break;
    case Fe8Op::kCanonical:
      r = Fe8Canonical(x);
      break;
    case Fe8Op::kFromMont:
      r = Fe8FromMont(x);
      break;
    case Fe8Op::kInv:
      r = Fe8Inv(x);
      break;
  }
  Store(r, out);
}

MOXEL_IFMA_TARGET uint8_t Fe8BatchInvert(const Fe52 (*in)[8], Fe52 (*out)[8], int n) {
  std::unique_ptr<Fe8, decltype(&std::free)> work(
      static_cast<Fe8*>(std::aligned_alloc(alignof(Fe8), sizeof(Fe8) * static_cast<size_t>(n))),
      &std::free);
  if (!work) return 0xff;
  __mmask8 zero = Fe8BatchInverse(
      n, [&](int i) MOXEL_IFMA_TARGET { return Load(in[i]); }, work.get());
  for (int i = 0; i < n; i++) Store(work.get()[i], out[i]);
  return static_cast<uint8_t>(zero);
}

#pragma GCC diagnostic pop

#else

void Fe8Apply(Fe8Op, const Fe52*, const Fe52*, Fe52*) {}
uint8_t Fe8BatchInvert(const Fe52 (*)[8], Fe52 (*)[8], int) { return 0xff; }

#endif

}  // namespace moxel::crypto::p256
