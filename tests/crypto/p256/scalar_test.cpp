/*
 * Checks scalar arithmetic modulo the group order n: the validity range, adding a signed 64-bit
 * offset, and negation. Expected results for the two operations come from OpenSSL bignums and are
 * compared as 32-byte encodings. Random inputs pass through ScalarIsValid first, so the arithmetic
 * tests rely on the range test holding.
 */
#include "crypto/p256/scalar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "crypto/p256/bn_ref.h"

namespace moxel::crypto::p256 {
namespace {

using testing::BnHex;
using testing::BnToBytes;

std::array<uint8_t, 32> Hex(const char* h) { return BnToBytes(BnHex(h).get()); }

// Probes both ends of the range: 0 and 1 at the bottom, then n-1, n and n+1 at the top, and
// finally the largest 32-byte value.
TEST(ScalarTest, ValidRangeIsOneToNMinusOne) {
  struct Case {
    const char* hex;
    bool valid;
  } cases[] = {
      {"0", false},
      {"1", true},
      {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550", true},
      {testing::kNHex, false},
      {"FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632552", false},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScalarIsValid(ScalarFromBytes(Hex(c.hex))), c.valid) << c.hex;
  }
}

TEST(ScalarTest, AddSmallMatchesBignumModN) {
  auto n = BnHex(testing::kNHex);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  // The two large bases are n-1 and n-82, so small positive offsets wrap past n: n-82 plus 1025
  // gives 943. The small bases wrap the other way: 1 plus -2 gives n-1.
  std::vector<std::array<uint8_t, 32>> bases = {
      Hex("1"), Hex("2"), Hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550"),
      Hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC6324FF")};
  for (int i = 0; i < 50; i++) {
    auto r = testing::RandomBytes();
    if (ScalarIsValid(ScalarFromBytes(r))) bases.push_back(r);
  }
  const int64_t offsets[] = {0,
                             1,
                             -1,
                             2,
                             -2,
                             1025,
                             -512,
                             1 << 24,
                             -(int64_t{1} << 40),
                             std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::min() + 1};
  for (const auto& base : bases) {
    for (int64_t off : offsets) {
      testing::Bn want(BN_new()), o(BN_new());
      // Negating in unsigned arithmetic avoids signed overflow: -512 converts to 2^64-512, and 0
      // minus that is 512.
      uint64_t mag = off < 0 ? 0 - static_cast<uint64_t>(off) : static_cast<uint64_t>(off);
      BN_set_word(o.get(), mag);
      BN_set_negative(o.get(), off < 0);
      // BN_mod_add returns a non-negative remainder, so a negative sum lands in 0..n-1 as the
      // scalar code must produce.
      BN_mod_add(want.get(), testing::BnFromBytes(base).get(), o.get(), n.get(), ctx.get());
      std::array<uint8_t, 32> got{};
      ScalarToBytes(ScalarAddSmall(ScalarFromBytes(base), off), got);
      ASSERT_EQ(got, BnToBytes(want.get())) << off;
    }
  }
}

TEST(ScalarTest, NegateIsNMinusTheScalar) {
  auto n = BnHex(testing::kNHex);
  std::vector<std::array<uint8_t, 32>> values = {
      Hex("0"), Hex("1"), Hex("2"),
      Hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550")};
  for (int i = 0; i < 20; i++) {
    auto r = testing::RandomBytes();
    if (ScalarIsValid(ScalarFromBytes(r))) values.push_back(r);
  }
  for (const auto& v : values) {
    testing::Bn want(BN_new());
    BN_sub(want.get(), n.get(), testing::BnFromBytes(v).get());
    // For the scalar 0 the plain subtraction yields n, which is not a reduced value, so the
    // expected result becomes 0.
    if (BN_cmp(want.get(), n.get()) == 0) BN_zero(want.get());
    std::array<uint8_t, 32> got{};
    ScalarToBytes(ScalarNegate(ScalarFromBytes(v)), got);
    EXPECT_EQ(got, BnToBytes(want.get()));
  }
}

}  // namespace
}  // namespace moxel::crypto::p256
