#include "crypto/p256/field.h"

namespace moxel::crypto::p256 {
namespace {

// 2^512 mod p: multiplying by it moves a value into Montgomery form.
constexpr Fe kR2{
    {0x0000000000000003ULL, 0xfffffffbffffffffULL, 0xfffffffffffffffeULL, 0x00000004fffffffdULL}};

// p - 2, the exponent of the inverse, most significant limb first.
constexpr uint64_t kPMinus2[4] = {0xffffffff00000001ULL, 0x0000000000000000ULL,
                                  0x00000000ffffffffULL, 0xfffffffffffffffdULL};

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

Fe FeInv(const Fe& a) {
  // Left-to-right square and multiply over the fixed public exponent p - 2.
  Fe r = FeOne();
  for (uint64_t limb : kPMinus2) {
    for (int bit = 63; bit >= 0; bit--) {
      r = FeSqr(r);
      if ((limb >> bit) & 1) r = FeMul(r, a);
    }
  }
  return r;
}

}  // namespace moxel::crypto::p256
