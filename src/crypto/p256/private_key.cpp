/*
 * Turns a search hit into an OpenSSL key. The public point is first recomputed from the scalar and
 * compared with the one in the hit, so a slip in the search's own arithmetic gives an error
 * instead of a mismatched pair. The group name, scalar and point then pass through a parameter
 * builder into an EVP_PKEY, which goes to the returned PrivateKey.
 */
#include "crypto/p256/private_key.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>

#include "crypto/p256/openssl_ec.h"

namespace moxel::crypto::p256 {
namespace {

struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

}  // namespace

Result<PrivateKey> PrivateKeyFromHit(const Hit& hit) {
  auto mul = GeneratorMultiplier::New();
  if (!mul) return Fail(mul.error());
  std::array<uint8_t, 65> pub;
  if (Error err = mul->Mul(hit.key.bytes(), pub)) return Fail(err);
  if (!std::equal(pub.begin(), pub.end(), hit.public_point.begin())) {
    return Fail(ErrP256.Msg("the found key's public point does not match its private key"));
  }

  // A second copy of the scalar, since Mul() has already cleared its own.
  SecretBnPtr priv(BN_secure_new());
  if (!priv || BN_bin2bn(hit.key.bytes().data(), 32, priv.get()) == nullptr) {
    return Fail(ErrP256.Msg("cannot hold the private key"));
  }
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  // The builder keeps pointers to priv and pub, not copies, so both must live until
  // OSSL_PARAM_BLD_to_param() has run.
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                       pub.size()) != 1) {
    return Fail(ErrP256.Msg("cannot describe the key to OpenSSL"));
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // Starts null so that EVP_PKEY_fromdata() allocates the key.
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return Fail(ErrP256.Msg("OpenSSL refused the found key"));
  }
  return PrivateKey(pkey);
}

}  // namespace moxel::crypto::p256
