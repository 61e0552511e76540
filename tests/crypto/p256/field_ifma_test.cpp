/*
 * Checks the eight-lane field arithmetic modulo p, on limbs of 52 bits, against OpenSSL bignums
 * and against the 64-bit field code. The fixture turns bignums into limbs and back; ForPairs packs
 * input pairs into lanes, runs one operation and hands each result to a check as a bignum. The
 * Montgomery factor R is 2^260 here, and values pass to and from the 64-bit code's own form only
 * through Fe52FromFe and Fe52ToFe.
 */
#include "crypto/p256/field_ifma.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crypto/p256/bn_ref.h"

namespace moxel::crypto::p256 {
namespace {

using testing::Bn;
using testing::BnHex;

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

class FieldIfmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HasIfma()) GTEST_SKIP() << "no AVX-512 IFMA on this CPU";
    ctx_.reset(BN_CTX_new());
    p_ = BnHex(testing::kPHex);
    // R is 2^260 because five limbs of 52 bits hold 260 bits. Mul needs ctx_ and Mod needs p_ as
    // well, so both are set before r2_ is made.
    r_ = Pow2(260);
    r2_ = Mod(Mul(r_.get(), r_.get()).get());
  }

  Bn Pow2(int e) {
    Bn b(BN_new());
    BN_set_bit(b.get(), e);
    return b;
  }
  Bn Times(const BIGNUM* a, int k) {
    Bn r(BN_dup(a));
    BN_mul_word(r.get(), static_cast<BN_ULONG>(k));
    return r;
  }
  Bn Mul(const BIGNUM* a, const BIGNUM* b) {
    Bn r(BN_new());
    BN_mul(r.get(), a, b, ctx_.get());
    return r;
  }
  Bn Mod(const BIGNUM* a) {
    Bn r(BN_new());
    BN_nnmod(r.get(), a, p_.get(), ctx_.get());
    return r;
  }
  // Rebuilds the number from the top limb down, r = r * 2^52 + limb, so limbs {1, 2, 0, 0, 0} give
  // 2 * 2^52 + 1. Nothing is masked: a limb of 2^52 or more would carry into the next place
  // unseen, which is why ForPairs checks the limbs separately.
  Bn Value(const Fe52& a) {
    Bn r(BN_new());
    for (int i = 4; i >= 0; i--) {
      BN_lshift(r.get(), r.get(), 52);
      BN_add_word(r.get(), a.v[i]);
    }
    return r;
  }
  // Splits b into 52-bit pieces, lowest first. b must be below 2^260, since bits beyond the fifth
  // limb are dropped.
  Fe52 Limbs(const BIGNUM* b) {
    Fe52 r{};
    Bn t(BN_dup(b));
    for (int i = 0; i < 5; i++) {
      Bn low(BN_dup(t.get()));
      // This may report failure for a number that is already short, such as 0, but it leaves the
      // value unchanged, so the result can be ignored.
      BN_mask_bits(low.get(), 52);
      r.v[i] = BN_get_word(low.get());
      BN_rshift(t.get(), t.get(), 52);
    }
    return r;
  }
  // Edge values below bound, then random ones below it.
  std::vector<Bn> Inputs(const BIGNUM* bound) {
    std::vector<Bn> all;
    auto p = [&](int k, int d) {
      Bn v = Times(p_.get(), k);
      if (d >= 0) BN_add_word(v.get(), static_cast<BN_ULONG>(d));
      if (d < 0) BN_sub_word(v.get(), static_cast<BN_ULONG>(-d));
      return v;
    };
    all.push_back(p(0, 0));
    all.push_back(p(0, 1));
    all.push_back(p(0, 2));
    all.push_back(p(1, -1));
    all.push_back(p(1, 0));  // zero, unreduced
    all.push_back(p(1, 1));
    all.push_back(p(2, -1));
    all.push_back(p(2, 0));
    all.push_back(p(2, 1));
    all.push_back(p(4, -1));
    for (int e : {52, 104, 256, 259}) {
      all.push_back(Pow2(e));
      Bn below = Pow2(e);
      BN_sub_word(below.get(), 1);
      all.push_back(std::move(below));
    }
    Bn top = Pow2(260);
    BN_sub_word(top.get(), 1);
    all.push_back(std::move(top));
    std::vector<Bn> out;
    // Edges at or above the bound are dropped, so one list serves every operation. For 2p, 13 of
    // the 19 edges stay, and with the 64 random values that makes 77 inputs.
    for (auto& v : all) {
      if (BN_cmp(v.get(), bound) < 0) out.push_back(std::move(v));
    }
    for (int i = 0; i < 64; i++) {
      Bn v(BN_new());
      BN_rand_range(v.get(), bound);
      out.push_back(std::move(v));
    }
    return out;
  }

  // Runs op on every pair (a, b) of the inputs, eight lanes at a time, and checks check(a, b,
  // out) and that every output limb is below 2^52.
  void ForPairs(Fe8Op op, const std::vector<Bn>& as, const std::vector<Bn>& bs,
                const std::function<void(const BIGNUM*, const BIGNUM*, const BIGNUM*)>& check) {
    std::vector<std::pair<const BIGNUM*, const BIGNUM*>> pairs;
    for (const auto& a : as) {
      for (const auto& b : bs) pairs.emplace_back(a.get(), b.get());
    }
    // 77 by 77 inputs give 5929 pairs, so the last of 742 calls has one lane in use; its other
    // lanes stay zero and go unchecked.
    for (size_t at = 0; at < pairs.size(); at += 8) {
      Fe52 a[8]{}, b[8]{}, out[8]{};
      for (size_t l = 0; l < 8 && at + l < pairs.size(); l++) {
        a[l] = Limbs(pairs[at + l].first);
        b[l] = Limbs(pairs[at + l].second);
      }
      Fe8Apply(op, a, b, out);
      for (size_t l = 0; l < 8 && at + l < pairs.size(); l++) {
        for (uint64_t limb : out[l].v) ASSERT_LT(limb, uint64_t{1} << 52);
        check(pairs[at + l].first, pairs[at + l].second, Value(out[l]).get());
        // HasFailure covers the whole test so far: the first mismatch ends this run, and later
        // ForPairs calls in the same test stop after their first checked lane.
        if (HasFailure()) return;
      }
    }
  }

  void ExpectBelow(const BIGNUM* v, const BIGNUM* bound) {
    EXPECT_LT(BN_cmp(v, bound), 0) << BN_bn2hex(v);
  }
  void ExpectCongruent(const BIGNUM* got, const BIGNUM* want) {
    EXPECT_EQ(BN_cmp(Mod(got).get(), Mod(want).get()), 0) << BN_bn2hex(got);
  }
  void ExpectEqual(const BIGNUM* got, const BIGNUM* want) {
    EXPECT_EQ(BN_cmp(got, want), 0) << BN_bn2hex(got) << " want " << BN_bn2hex(want);
  }
  // a / R mod p.
  Bn Unmont(const BIGNUM* a) {
    Bn inv(BN_mod_inverse(nullptr, r_.get(), p_.get(), ctx_.get()));
    Bn r(BN_new());
    BN_mod_mul(r.get(), a, inv.get(), p_.get(), ctx_.get());
    return r;
  }

  std::unique_ptr<BN_CTX, BnCtxFree> ctx_;
  Bn p_, r_, r2_;
};

// Every operation on edge and random inputs up to its input bound: the value it gives (exact
// where the operation is exact, else modulo p) and the bound it promises.
TEST_F(FieldIfmaTest, OperationsMatchBignumWithinTheirBounds) {
  Bn two_p = Times(p_.get(), 2), four_p = Times(p_.get(), 4), top = Pow2(260);
  auto below_2p = Inputs(two_p.get()), below_4p = Inputs(four_p.get()),
       below_top = Inputs(top.get());
  // Holds a single zero as the second operand for operations that use only a. An empty vector
  // would give ForPairs no pairs, and it would pass without checking anything.
  std::vector<Bn> none;
  none.push_back(Bn(BN_new()));
  BN_zero(none[0].get());

  // Factors up to 4p fit because 16p is below R: a * b / R then stays below p, which leaves room
  // for a result under 2p.
  ForPairs(Fe8Op::kMul, below_4p, below_4p, [&](const BIGNUM* a, const BIGNUM* b, const BIGNUM* r) {
    ExpectCongruent(r, Unmont(Mul(a, b).get()).get());
    ExpectBelow(r, two_p.get());
  });
  ForPairs(Fe8Op::kSqr, below_4p, none, [&](const BIGNUM* a, const BIGNUM*, const BIGNUM* r) {
    ExpectCongruent(r, Unmont(Mul(a, a).get()).get());
    ExpectBelow(r, two_p.get());
  });
  // Sums are compared unreduced: two inputs below 2p give less than 4p, which fits 260 bits and is
  // still within the input bound of kMul.
  ForPairs(Fe8Op::kAdd, below_2p, below_2p, [&](const BIGNUM* a, const BIGNUM* b, const BIGNUM* r) {
    Bn want(BN_new());
    BN_add(want.get(), a, b);
    ExpectEqual(r, want.get());
  });
  // The result is exactly a + k * p - b, with k * p the bound of b, so it can't go below zero: a =
  // 0 and b = 2p - 1 give 1 with kSub2p.
  for (auto [op, k] : {std::pair{Fe8Op::kSub2p, 2}, std::pair{Fe8Op::kSub4p, 4}}) {
    const auto& bs = k == 2 ? below_2p : below_4p;
    ForPairs(op, below_2p, bs, [&, k = k](const BIGNUM* a, const BIGNUM* b, const BIGNUM* r) {
      Bn want(BN_new());
      BN_add(want.get(), a, Times(p_.get(), k).get());
      BN_sub(want.get(), want.get(), b);
      ExpectEqual(r, want.get());
    });
  }
  ForPairs(Fe8Op::kFold, below_top, none, [&](const BIGNUM* a, const BIGNUM*, const BIGNUM* r) {
    ExpectCongruent(r, a);
    ExpectBelow(r, two_p.get());
  });
  ForPairs(Fe8Op::kCanonical, below_2p, none,
           [&](const BIGNUM* a, const BIGNUM*, const BIGNUM* r) { ExpectEqual(r, Mod(a).get()); });
  ForPairs(Fe8Op::kFromMont, below_top, none, [&](const BIGNUM* a, const BIGNUM*, const BIGNUM* r) {
    ExpectEqual(r, Unmont(a).get());
  });
  // The inverse of a * R is R / a: a times it is R^2.
  ForPairs(Fe8Op::kInv, below_2p, none, [&](const BIGNUM* a, const BIGNUM*, const BIGNUM* r) {
    ExpectBelow(r, two_p.get());
    // Both 0 and p are zero modulo p and have no inverse; the output must then be zero modulo p
    // too, so either 0 or p passes.
    if (BN_is_zero(Mod(a).get())) {
      EXPECT_TRUE(BN_is_zero(Mod(r).get()));
    } else {
      ExpectCongruent(Mul(a, r).get(), r2_.get());
    }
  });
}

// The vector operations give what the 64-bit ones give, through the conversions between the two
// Montgomery forms.
TEST_F(FieldIfmaTest, OperationsMatchTheScalarField) {
  std::vector<Fe> xs = {FeZero(), FeOne(), FeNeg(FeOne()),
                        FeFromBytes(testing::BnToBytes(p_.get()))};
  for (int i = 0; i < 60; i++) xs.push_back(FeFromBytes(testing::RandomBytes()));
  for (size_t at = 0; at + 1 < xs.size(); at += 8) {
    Fe52 a[8]{}, b[8]{}, out[8]{};
    Fe fa[8], fb[8];
    for (size_t l = 0; l < 8; l++) {
      fa[l] = xs[(at + l) % xs.size()];
      // b is the value after a. With 64 values, the last lane of the last round wraps from index
      // 64 to 0.
      fb[l] = xs[(at + l + 1) % xs.size()];
      a[l] = Fe52FromFe(fa[l]);
      b[l] = Fe52FromFe(fb[l]);
      EXPECT_TRUE(FeEqual(Fe52ToFe(a[l]), fa[l]));
    }
    struct Case {
      Fe8Op op;
      std::function<Fe(const Fe&, const Fe&)> scalar;
    } cases[] = {
        {Fe8Op::kMul, [](const Fe& x, const Fe& y) { return FeMul(x, y); }},
        {Fe8Op::kSqr, [](const Fe& x, const Fe&) { return FeSqr(x); }},
        {Fe8Op::kAdd, [](const Fe& x, const Fe& y) { return FeAdd(x, y); }},
        {Fe8Op::kSub2p, [](const Fe& x, const Fe& y) { return FeSub(x, y); }},
        {Fe8Op::kInv, [](const Fe& x, const Fe&) { return FeInv(x); }},
    };
    for (const Case& c : cases) {
      Fe8Apply(c.op, a, b, out);
      Fe52 canonical[8];
      // A sum can reach almost 4p, while kCanonical is tested for inputs below 2p, so folding
      // comes first. Both use only their first operand; the second merely fills the parameter.
      Fe8Apply(Fe8Op::kFold, out, b, canonical);
      Fe8Apply(Fe8Op::kCanonical, canonical, b, out);
      for (size_t l = 0; l < 8; l++) {
        EXPECT_TRUE(FeEqual(Fe52ToFe(out[l]), c.scalar(fa[l], fb[l]))) << static_cast<int>(c.op);
      }
    }
    // Leaving Montgomery form gives the plain value, as FeFromMont does.
    Fe8Apply(Fe8Op::kFromMont, a, b, out);
    for (size_t l = 0; l < 8; l++) {
      Fe plain = FeFromMont(fa[l]);
      // The four 64-bit words are cut again every 52 bits: the second limb takes the top 12 bits
      // of word 0 and the low 40 of word 1, and the last keeps the 48 bits left in word 3.
      Fe52 want{{plain.v[0] & 0xfffffffffffff,
                 ((plain.v[0] >> 52) | (plain.v[1] << 12)) & 0xfffffffffffff,
                 ((plain.v[1] >> 40) | (plain.v[2] << 24)) & 0xfffffffffffff,
                 ((plain.v[2] >> 28) | (plain.v[3] << 36)) & 0xfffffffffffff, plain.v[3] >> 16}};
      for (int i = 0; i < 5; i++) EXPECT_EQ(out[l].v[i], want.v[i]);
    }
  }
}

// Batch inversion: every lane's columns are inverted, and a lane with a zero among them (here 0
// and p, in two lanes, at different places) is flagged while the other lanes stay right.
TEST_F(FieldIfmaTest, BatchInversionFlagsLanesWithAZeroDifference) {
  for (int n : {1, 2, 4, 5, 7, 40}) {
    std::vector<std::array<Fe52, 8>> in(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    Bn four_p = Times(p_.get(), 4);
    for (int i = 0; i < n; i++) {
      for (int l = 0; l < 8; l++) {
        Bn v(BN_new());
        BN_rand_range(v.get(), four_p.get());
        in[static_cast<size_t>(i)][l] = Limbs(v.get());
      }
    }
    // The zeros go in after the random fill, which would overwrite them. For n = 1 both sit in row
    // 0, for n = 40 in rows 20 and 39. p has nonzero limbs, so lane 6 is flagged only if zero is
    // judged modulo p.
    in[static_cast<size_t>(n / 2)][3] = Fe52{};
    in[static_cast<size_t>(n - 1)][6] = Limbs(p_.get());
    uint8_t zero = Fe8BatchInvert(reinterpret_cast<const Fe52(*)[8]>(in.data()),
                                  reinterpret_cast<Fe52(*)[8]>(out.data()), n);
    EXPECT_EQ(zero, (1 << 3) | (1 << 6)) << n;
    for (int i = 0; i < n; i++) {
      for (int l = 0; l < 8; l++) {
        if (l == 3 || l == 6) continue;
        Bn a = Value(in[static_cast<size_t>(i)][l]), r = Value(out[static_cast<size_t>(i)][l]);
        ExpectCongruent(Mul(a.get(), r.get()).get(), r2_.get());
        ExpectBelow(r.get(), Times(p_.get(), 2).get());
      }
    }
  }
}

}  // namespace
}  // namespace moxel::crypto::p256
