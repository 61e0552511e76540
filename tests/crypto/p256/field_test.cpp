/*
 * Checks the 64-bit field arithmetic against OpenSSL bignums modulo p. Both sides start from the
 * same 32 bytes and results are mostly compared as bytes, so the expected values need no knowledge
 * of the Montgomery form inside Fe. The forms that use mulx are called directly where the CPU has
 * it, against the same expected values.
 */
#include "crypto/p256/field.h"

#include <gtest/gtest.h>

#include <vector>

#include "crypto/p256/bn_ref.h"

namespace moxel::crypto::p256 {
namespace {

using testing::Bn;
using testing::BnFromBytes;
using testing::BnHex;
using testing::BnToBytes;

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

class FieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = BnHex(testing::kPHex);
    ctx_.reset(BN_CTX_new());
    // Edge values: 0, 1, 2, p-1, p, p+1, values just below 2^256, limb boundaries, and random.
    for (const char* hex :
         {"0", "1", "2", "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFE",
          testing::kPHex, "FFFFFFFF00000001000000000000000000000001000000000000000000000000",
          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF",
          "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFE",
          "8000000000000000000000000000000000000000000000000000000000000000", "FFFFFFFFFFFFFFFF",
          "10000000000000000",
          "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"}) {
      values_.push_back(BnToBytes(BnHex(hex).get()));
    }
    // The random values follow the 12 edges, and the pair test tells edges by an index below 12,
    // so an edge added to the list needs that number changed too.
    for (int i = 0; i < 200; i++) values_.push_back(testing::RandomBytes());
  }

  // The reference value of raw bytes, reduced mod p.
  Bn Reduced(const std::array<uint8_t, 32>& b) {
    Bn r(BN_new());
    // Raw bytes can hold values up to 2^256 - 1, above p; BN_nnmod brings p + 1 to 1, as
    // FeFromBytes must.
    BN_nnmod(r.get(), BnFromBytes(b).get(), p_.get(), ctx_.get());
    return r;
  }

  std::array<uint8_t, 32> Out(const Fe& a) {
    std::array<uint8_t, 32> out{};
    FeToBytes(a, out);
    return out;
  }

  Bn p_;
  std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
  std::vector<std::array<uint8_t, 32>> values_;
};

TEST_F(FieldTest, ConversionReducesAndRoundTrips) {
  for (const auto& v : values_) {
    EXPECT_EQ(Out(FeFromBytes(v)), BnToBytes(Reduced(v).get()));
  }
  EXPECT_TRUE(FeEqual(FeFromBytes(BnToBytes(BnHex("1").get())), FeOne()));
  EXPECT_TRUE(FeIsZero(FeFromBytes(BnToBytes(p_.get()))));
}

TEST_F(FieldTest, OperationsMatchBignumOnEdgesAndRandomPairs) {
  Bn want(BN_new());
  for (size_t i = 0; i < values_.size(); i++) {
    // Every edge against every value, random values against a neighbour.
    for (size_t j = i < 12 ? 0 : i; j < (i < 12 ? values_.size() : i + 1); j++) {
      const auto& a = values_[i];
      // For a random value j equals i, so its partner is the next one, and index 211 wraps to 0.
      // For an edge j runs over all 212 values, so the edge also meets itself.
      const auto& b = values_[(j + 1) % values_.size()];
      Fe fa = FeFromBytes(a), fb = FeFromBytes(b);
      Bn ra = Reduced(a), rb = Reduced(b);
      BN_mod_add(want.get(), ra.get(), rb.get(), p_.get(), ctx_.get());
      ASSERT_EQ(Out(FeAdd(fa, fb)), BnToBytes(want.get()));
      BN_mod_sub(want.get(), ra.get(), rb.get(), p_.get(), ctx_.get());
      ASSERT_EQ(Out(FeSub(fa, fb)), BnToBytes(want.get()));
      BN_mod_mul(want.get(), ra.get(), rb.get(), p_.get(), ctx_.get());
      ASSERT_EQ(Out(FeMul(fa, fb)), BnToBytes(want.get()));
      if (HasMulx()) {
        ASSERT_EQ(Out(FeMulMulx(fa, fb)), BnToBytes(want.get()));
      }
    }
  }
}

TEST_F(FieldTest, UnaryOperationsMatchBignum) {
  Bn want(BN_new());
  for (const auto& v : values_) {
    Fe a = FeFromBytes(v);
    Bn r = Reduced(v);
    BN_mod_sqr(want.get(), r.get(), p_.get(), ctx_.get());
    EXPECT_EQ(Out(FeSqr(a)), BnToBytes(want.get()));
    // BN_mod_sub reduces its result, so for r = 0 the expected negation is 0, not p.
    BN_mod_sub(want.get(), p_.get(), r.get(), p_.get(), ctx_.get());
    EXPECT_EQ(Out(FeNeg(a)), BnToBytes(want.get()));
    // 0 and p have no inverse, and BN_mod_inverse would return null for them. FeInv is expected to
    // give zero instead, and the checks further down don't apply.
    if (BN_is_zero(r.get())) {
      EXPECT_TRUE(FeIsZero(FeInv(a)));
      if (HasMulx()) {
        EXPECT_TRUE(FeIsZero(FeInvWith<FieldMulx>(a)));
      }
      continue;
    }
    ASSERT_NE(BN_mod_inverse(want.get(), r.get(), p_.get(), ctx_.get()), nullptr);
    EXPECT_EQ(Out(FeInv(a)), BnToBytes(want.get()));
    if (HasMulx()) {
      EXPECT_EQ(Out(FeInvWith<FieldMulx>(a)), BnToBytes(want.get()));
    }
    EXPECT_TRUE(FeEqual(FeMul(a, FeInv(a)), FeOne()));
  }
}

}  // namespace
}  // namespace moxel::crypto::p256
