/*
 * Computes d * G with OpenSSL and turns encoded points into field elements. New() allocates the
 * group, context, point and scalar once; each Mul() overwrites that same point and scalar, so
 * calls on one object must not overlap.
 */
#include "crypto/p256/openssl_ec.h"

#include <openssl/obj_mac.h>

namespace moxel::crypto::p256 {

Result<GeneratorMultiplier> GeneratorMultiplier::New() {
  GeneratorMultiplier m;
  m.group_.reset(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  m.ctx_.reset(BN_CTX_secure_new());
  if (!m.group_ || !m.ctx_) return Fail(ErrP256.Msg("cannot set up the P-256 group"));
  m.point_.reset(EC_POINT_new(m.group_.get()));
  m.scalar_.reset(BN_secure_new());
  if (!m.point_ || !m.scalar_) return Fail(ErrP256.Msg("cannot allocate a P-256 point"));
  BN_set_flags(m.scalar_.get(), BN_FLG_CONSTTIME);
  return m;
}

Error GeneratorMultiplier::Mul(std::span<const uint8_t, 32> d, std::span<uint8_t, 65> out) {
  bool ok =
      BN_bin2bn(d.data(), static_cast<int>(d.size()), scalar_.get()) != nullptr &&
      EC_POINT_mul(group_.get(), point_.get(), scalar_.get(), nullptr, nullptr, ctx_.get()) == 1 &&
      EC_POINT_point2oct(group_.get(), point_.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), ctx_.get()) == out.size();
  // Runs on failure too, because the chain above can stop after the scalar was loaded.
  BN_clear(scalar_.get());
  if (!ok) return ErrP256.Msg("OpenSSL failed to compute a public point");
  return Error();
}

AffinePoint PointFromBytes(std::span<const uint8_t, 65> in) {
  // Byte 0 is the format tag; X is bytes 1 to 32, Y bytes 33 to 64.
  return AffinePoint{FeFromBytes(in.subspan<1, 32>()), FeFromBytes(in.subspan<33, 32>())};
}

}  // namespace moxel::crypto::p256
