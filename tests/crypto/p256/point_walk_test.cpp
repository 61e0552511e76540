#include "crypto/p256/point_walk.h"

#include <gtest/gtest.h>

#include <set>

#include "crypto/p256/ec_ref.h"
#include "crypto/p256/openssl_ec.h"
#include "crypto/p256/scalar.h"

namespace moxel::crypto::p256 {
namespace {

std::array<uint8_t, 65> Encode(const Fe& x, const Fe& y) {
  std::array<uint8_t, 65> out{};
  out[0] = 0x04;
  FeToBytes(x, std::span<uint8_t, 32>(out.data() + 1, 32));
  FeToBytes(y, std::span<uint8_t, 32>(out.data() + 33, 32));
  return out;
}

std::array<uint8_t, 32> AddOffset(const std::array<uint8_t, 32>& k, int64_t off) {
  std::array<uint8_t, 32> out{};
  ScalarToBytes(ScalarAddSmall(ScalarFromBytes(k), off), out);
  return out;
}

class PointWalkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(PointWalk::Init()); }
  // Starts walk at kG, OpenSSL computing the start.
  void StartAt(PointWalk& walk, const std::array<uint8_t, 32>& k) {
    walk.Start(PointFromBytes(testing::PublicPoint(k)));
  }
};

// Every point of consecutive batches is (k + offset)G as OpenSSL computes it, and the offsets
// cover a contiguous range exactly once. Starts include a small scalar and one just below n.
TEST_F(PointWalkTest, BatchesAreConsecutiveMultiplesOfG) {
  std::vector<std::array<uint8_t, 32>> starts = {
      testing::BnToBytes(testing::BnHex("100000").get()),
      testing::BnToBytes(
          testing::BnHex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC631151").get()),
      testing::RandomBytes()};
  for (const auto& k : starts) {
    PointWalk walk;
    StartAt(walk, k);
    std::set<int64_t> offsets;
    int checked = 0;
    for (int batch = 0; batch < 3; batch++) {
      bool ok = walk.Next([&](int64_t off, const Fe& x, const Fe& y) {
        EXPECT_TRUE(offsets.insert(off).second) << off;
        // OpenSSL is slow at this; check a spread of points in full and all of the first batch.
        if (batch == 0 || off % 7 == 0) {
          ASSERT_EQ(Encode(x, y), testing::PublicPoint(AddOffset(k, off))) << off;
          checked++;
        }
      });
      ASSERT_TRUE(ok);
    }
    EXPECT_EQ(offsets.size(), 3u * PointWalk::kBatch);
    EXPECT_EQ(*offsets.begin(), -PointWalk::kHalf);
    EXPECT_EQ(*offsets.rbegin(), 3 * PointWalk::kBatch - PointWalk::kHalf - 1);
    EXPECT_GT(checked, PointWalk::kBatch);
  }
}

// A walk whose batch would meet a table point (or its negation, or the point at infinity)
// refuses the batch instead of producing wrong points.
TEST_F(PointWalkTest, MeetingATablePointAsksForARestart) {
  auto n_minus = [](int v) {
    return AddOffset(testing::BnToBytes(testing::BnHex("1").get()), -1 - v);
  };
  for (const auto& k :
       {testing::BnToBytes(testing::BnHex("5").get()),
        testing::BnToBytes(testing::BnHex("200").get()), n_minus(3), n_minus(PointWalk::kBatch)}) {
    PointWalk walk;
    StartAt(walk, k);
    int visited = 0;
    EXPECT_FALSE(walk.Next([&](int64_t, const Fe&, const Fe&) { visited++; }));
    EXPECT_EQ(visited, 0);
  }
}

}  // namespace
}  // namespace moxel::crypto::p256
