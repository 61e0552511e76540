#include "crypto/p256/point_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "crypto/p256/ec_ref.h"
#include "crypto/p256/field_ifma.h"
#include "crypto/p256/openssl_ec.h"
#include "crypto/p256/point_walk8.h"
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
  void StartAt8(PointWalk8& walk, int lane, const std::array<uint8_t, 32>& k) {
    walk.Start(lane, PointFromBytes(testing::PublicPoint(k)));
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

// The coordinates of candidate c of words, as the hash reads them.
std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> Coordinates(const PairWords& words,
                                                                        int c) {
  SpkiMessage msg;
  MessageOfPairWords(words, c, msg);
  std::pair<std::array<uint8_t, 32>, std::array<uint8_t, 32>> out;
  std::copy(msg.x().begin(), msg.x().end(), out.first.begin());
  std::copy(msg.y().begin(), msg.y().end(), out.second.begin());
  return out;
}

// Eight walks from different starts, side by side: every lane's points are (k + offset)G as
// OpenSSL computes them, with p - y beside each, over consecutive batches; a lane that meets a
// table point (here lane 5, started at 5G, and lane 2 at -(kBatch)G) is flagged and leaves the
// other lanes' points right.
TEST_F(PointWalkTest, EightLanesWalkLikeOne) {
  if (!HasIfma()) GTEST_SKIP() << "no AVX-512 IFMA on this CPU";
  ASSERT_FALSE(PointWalk8::Init());
  auto walk = PointWalk8::New();
  std::array<std::array<uint8_t, 32>, 8> starts;
  for (auto& k : starts) k = testing::RandomBytes();
  starts[0] = testing::BnToBytes(testing::BnHex("100000").get());
  starts[5] = testing::BnToBytes(testing::BnHex("5").get());
  starts[2] = AddOffset(testing::BnToBytes(testing::BnHex("0").get()), -PointWalk::kBatch);
  for (int l = 0; l < 8; l++) StartAt8(*walk, l, starts[static_cast<size_t>(l)]);
  struct Seen {
    PointWalkTest* test;
    const std::array<std::array<uint8_t, 32>, 8>* starts;
    PointWalk8* walk;
    PairWords words;
    std::set<int64_t> offsets;
    int checked = 0;
  } seen{this, &starts, walk.get(), {}, {}, 0};
  EXPECT_EQ(walk->Prepare(), (1 << 5) | (1 << 2));
  walk->Emit(
      seen.words,
      [](void* arg, int64_t offset, int half) {
        auto& s = *static_cast<Seen*>(arg);
        int64_t at = s.walk->center_offset(0) + offset;
        EXPECT_TRUE(s.offsets.insert(at).second) << at;
        for (int l = 0; l < 8; l++) {
          if (l == 5 || l == 2) continue;
          auto want = testing::PublicPoint(
              AddOffset((*s.starts)[static_cast<size_t>(l)], s.walk->center_offset(l) + offset));
          std::array<uint8_t, 32> wx{}, wy{};
          std::copy(want.begin() + 1, want.begin() + 33, wx.begin());
          std::copy(want.begin() + 33, want.end(), wy.begin());
          auto [x, y] = Coordinates(s.words, 16 * half + 2 * l);
          ASSERT_EQ(x, wx) << l << " " << offset;
          ASSERT_EQ(y, wy) << l << " " << offset;
          auto [mirror_x, neg_y] = Coordinates(s.words, 16 * half + 2 * l + 1);
          ASSERT_EQ(mirror_x, wx) << l << " " << offset;
          auto neg = testing::BnFromBytes(wy);
          BN_sub(neg.get(), testing::BnHex(testing::kPHex).get(), neg.get());
          ASSERT_EQ(neg_y, testing::BnToBytes(neg.get())) << l << " " << offset;
          s.checked++;
        }
      },
      &seen);
  // Restart the flagged lanes the way the walker does, with fresh starts.
  for (int l : {2, 5}) {
    starts[static_cast<size_t>(l)] = testing::RandomBytes();
    StartAt8(*walk, l, starts[static_cast<size_t>(l)]);
  }
  EXPECT_EQ(seen.offsets.size(), static_cast<size_t>(PointWalk::kBatch));
  EXPECT_EQ(seen.checked, 6 * PointWalk::kBatch);
  // The restarted lanes and the others walk on together.
  seen.offsets.clear();
  seen.checked = 0;
  EXPECT_EQ(walk->Prepare(), 0);
  walk->Emit(
      seen.words,
      [](void* arg, int64_t offset, int half) {
        auto& s = *static_cast<Seen*>(arg);
        if (offset % 9 != 0) return;
        for (int l = 0; l < 8; l++) {
          auto want = testing::PublicPoint(
              AddOffset((*s.starts)[static_cast<size_t>(l)], s.walk->center_offset(l) + offset));
          std::array<uint8_t, 32> wx{};
          std::copy(want.begin() + 1, want.begin() + 33, wx.begin());
          ASSERT_EQ(Coordinates(s.words, 16 * half + 2 * l).first, wx) << l << " " << offset;
          s.checked++;
        }
      },
      &seen);
  EXPECT_GT(seen.checked, 8 * 100);
}

}  // namespace
}  // namespace moxel::crypto::p256
