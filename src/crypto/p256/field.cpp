#include "crypto/p256/field.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace moxel::crypto::p256 {
namespace {

// 2^512 mod p: multiplying by it moves a value into Montgomery form.
constexpr Fe kR2{
    {0x0000000000000003ULL, 0xfffffffbffffffffULL, 0xfffffffffffffffeULL, 0x00000004fffffffdULL}};

uint64_t LoadBig64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Fe FeFromBytes(std::span<const uint8_t, 32> in) {
  Fe a{{LoadBig64(in.data() + 24), LoadBig64(in.data() + 16), LoadBig64(in.data() + 8),
        LoadBig64(in.data())}};
  // a < 2^256 and kR2 < p keep the product below p * 2^256, so one reduction suffices even for
  // inputs at or above p.
  return FeMul(a, kR2);
}

Fe FeInv(const Fe& a) { return FeInvWith<FieldPortable>(a); }

bool HasMulx() {
#if defined(__x86_64__)
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ((b >> 8) & 1) != 0 && ((b >> 19) & 1) != 0;  // BMI2, ADX
  }();
  return has;
#else
  return false;
#endif
}

}  // namespace moxel::crypto::p256
