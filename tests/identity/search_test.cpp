// Keys found by the search, checked with OpenSSL alone: the key is a consistent P-256 key pair,
// its public point is the private scalar times the generator, and the node ID and difficulty are
// those of the double SHA-256 of its DER SubjectPublicKeyInfo. No key repeats, across workers or
// runs.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <mutex>
#include <set>
#include <vector>

#include "identity/generate.h"
#include "nodeid/version.h"

namespace moxel::identity {
namespace {

std::vector<uint8_t> Sha256(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

// Returns the private scalar, for the uniqueness check.
std::vector<uint8_t> CheckKey(const GeneratedKey& k, uint16_t min_difficulty) {
  EVP_PKEY* pkey = k.Key.get();
  EXPECT_EQ(EVP_PKEY_get_base_id(pkey), EVP_PKEY_EC);
  char group[64] = {};
  EXPECT_EQ(EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                           nullptr),
            1);
  EXPECT_STREQ(group, "prime256v1");
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(pkey, nullptr);
  EXPECT_EQ(EVP_PKEY_check(check), 1);  // includes the pairwise consistency of the two halves
  EVP_PKEY_CTX_free(check);

  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  std::vector<uint8_t> scalar(32);
  BN_bn2binpad(d, scalar.data(), 32);
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  EC_POINT* p = EC_POINT_new(g);
  EC_POINT_mul(g, p, d, nullptr, nullptr, nullptr);
  std::vector<uint8_t> point(65);
  EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(), nullptr);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  BN_clear_free(d);

  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey, &der);
  std::vector<uint8_t> spki(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  EXPECT_EQ(spki.size(), 91u);
  EXPECT_TRUE(spki.size() == 91 && std::equal(point.begin(), point.end(), spki.begin() + 26));

  std::vector<uint8_t> id = Sha256(Sha256(spki));
  id[31] = 0;
  auto bytes = k.ID.Bytes();
  EXPECT_TRUE(std::equal(id.begin(), id.end(), bytes.begin()));
  int difficulty = 8;
  int i = 30;
  for (; i >= 0 && id[i] == 0; i--) difficulty += 8;
  if (i >= 0) {
    for (uint8_t b = id[i]; (b & 1) == 0; b >>= 1) difficulty++;
  }
  EXPECT_EQ(*k.ID.Difficulty(), difficulty);
  EXPECT_GE(difficulty, min_difficulty);
  return scalar;
}

TEST(KeySearch, HitsAreValidKeysWithTheirIDsAndNeverRepeat) {
  const nodeid::IDVersion v0 = *nodeid::GetIDVersion(0);
  std::mutex mu;
  std::set<std::vector<uint8_t>> scalars;
  size_t hits = 0;
  for (int run = 0; run < 2; run++) {
    int this_run = 0;
    Error err = GenerateKeys(Context::Background(), 12, 4, v0,
                             [&](const GeneratedKey& k) -> Result<bool> {
                               std::vector<uint8_t> scalar = CheckKey(k, 12);
                               std::lock_guard lock(mu);
                               EXPECT_TRUE(scalars.insert(scalar).second);
                               hits++;
                               return ++this_run >= 100;
                             });
    EXPECT_FALSE(err) << err.String();
  }
  EXPECT_GE(hits, 200u);
  EXPECT_EQ(scalars.size(), hits);
}

}  // namespace
}  // namespace moxel::identity
