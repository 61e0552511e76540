// Independent OpenSSL computations of public keys and node IDs for these tests.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <vector>

#include "crypto/p256/bn_ref.h"

namespace moxel::crypto::p256::testing {

// The uncompressed public point of private scalar d, computed by OpenSSL's key import (which
// derives the public key from the private one).
inline std::array<uint8_t, 65> PublicPoint(const std::array<uint8_t, 32>& d) {
  std::array<uint8_t, 65> out{};
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* p = EC_POINT_new(group);
  Bn k = BnFromBytes(d);
  EC_POINT_mul(group, p, k.get(), nullptr, nullptr, nullptr);
  EC_POINT_point2oct(group, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr);
  EC_POINT_free(p);
  EC_GROUP_free(group);
  return out;
}

// An EVP key from the private scalar alone; OpenSSL computes the public half.
inline EVP_PKEY* KeyFromScalar(const std::array<uint8_t, 32>& d) {
  std::array<uint8_t, 65> pub = PublicPoint(d);
  Bn k = BnFromBytes(d);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, k.get());
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

// The DER SubjectPublicKeyInfo of a key, from OpenSSL's encoder.
inline std::vector<uint8_t> SpkiDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  return out;
}

inline std::array<uint8_t, 32> Sha256(const uint8_t* data, size_t len) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data, len, out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

inline std::array<uint8_t, 32> DoubleSha256(const std::vector<uint8_t>& data) {
  auto first = Sha256(data.data(), data.size());
  return Sha256(first.data(), first.size());
}

}  // namespace moxel::crypto::p256::testing
