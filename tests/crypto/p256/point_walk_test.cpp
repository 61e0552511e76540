#include "crypto/p256/point_walk.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "crypto/p256/ec_ref.h"
#include "crypto/p256/field_ifma.h"
#include "crypto/p256/openssl_ec.h"
#include "crypto/p256/point_walk8.h"
#include "crypto/p256/point_walk_sha.h"
#include "crypto/p256/pow_search.h"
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

// The field multiplication forms this CPU runs: plain C++ (false) and mulx (true).
std::vector<bool> MulxForms() {
  std::vector<bool> forms = {false};
  if (HasMulx()) forms.push_back(true);
  return forms;
}

// What the sha path's batch hands over for one candidate.
struct ShaCandidate {
  int64_t offset;
  bool negated;
  std::array<uint8_t, 65> point;
  std::array<uint8_t, 32> digest;
  int difficulty;
};

// Runs one sha batch of walk with every candidate handed over (a minimum of 0) until found has
// seen stop_after of them; the candidates go to out.
bool ShaBatch(PointWalk& walk, bool mulx, std::vector<ShaCandidate>& out, uint64_t& count,
              size_t stop_after = SIZE_MAX) {
  struct Sink {
    std::vector<ShaCandidate>* out;
    size_t stop_after;
  } sink{&out, stop_after};
  ShaWalkCandidates c;
  c.mulx = mulx;
  c.arg = &sink;
  c.found = [](void* arg, int64_t offset, bool negated, const SpkiMessage& msg,
               const std::array<uint8_t, 32>& digest, int difficulty) {
    auto& s = *static_cast<Sink*>(arg);
    ShaCandidate cand{offset, negated, {}, digest, difficulty};
    std::copy(msg.point().begin(), msg.point().end(), cand.point.begin());
    s.out->push_back(cand);
    return s.out->size() < s.stop_after;
  };
  bool walked = WalkBatchSha(walk, c);
  count = c.count;
  return walked;
}

// The sha path's batch, in both forms of multiplication: over consecutive batches every offset
// is handed over once with each sign, as the point that OpenSSL computes for it (its negation for
// the mirror), with the digest and difficulty of that point's key. Starts as in the 64-bit walk.
TEST_F(PointWalkTest, ShaBatchHashesBothCandidatesOfEveryPoint) {
  if (!HasShaExtensions()) GTEST_SKIP() << "no SHA extensions on this CPU";
  for (bool mulx : MulxForms()) {
    for (const auto& k :
         {testing::BnToBytes(testing::BnHex("100000").get()), testing::RandomBytes()}) {
      PointWalk walk;
      StartAt(walk, k);
      std::set<std::pair<int64_t, bool>> seen;
      for (int batch = 0; batch < 2; batch++) {
        std::vector<ShaCandidate> got;
        uint64_t count = 0;
        ASSERT_TRUE(ShaBatch(walk, mulx, got, count));
        EXPECT_EQ(count, 2u * PointWalk::kBatch);
        ASSERT_EQ(got.size(), 2u * PointWalk::kBatch);
        for (const ShaCandidate& cand : got) {
          EXPECT_TRUE(seen.insert({cand.offset, cand.negated}).second) << cand.offset;
          // OpenSSL is slow at this; the whole first batch, a spread of the second.
          if (batch == 1 && cand.offset % 5 != 0) continue;
          std::array<uint8_t, 32> key = AddOffset(k, cand.offset);
          if (cand.negated) {
            ScalarToBytes(ScalarNegate(ScalarFromBytes(key)), key);
          }
          ASSERT_EQ(cand.point, testing::PublicPoint(key)) << mulx << " " << cand.offset;
          SpkiMessage msg;
          std::copy(cand.point.begin() + 1, cand.point.begin() + 33, msg.x().begin());
          std::copy(cand.point.begin() + 33, cand.point.end(), msg.y().begin());
          std::array<uint8_t, 32> digest;
          DoubleSha256Portable(msg, digest);
          ASSERT_EQ(cand.digest, digest);
          ASSERT_EQ(cand.difficulty, IdDifficulty(digest));
        }
      }
      EXPECT_EQ(seen.size(), 4u * PointWalk::kBatch);
      EXPECT_EQ(seen.begin()->first, -PointWalk::kHalf);
      EXPECT_EQ(seen.rbegin()->first, 2 * PointWalk::kBatch - PointWalk::kHalf - 1);
    }
  }
}

// A batch that found ends stops there: nothing after that candidate is counted or handed over.
// A walk that meets a table point hashes nothing and asks for a restart.
TEST_F(PointWalkTest, ShaBatchStopsWhenAskedAndRestartsAtATablePoint) {
  if (!HasShaExtensions()) GTEST_SKIP() << "no SHA extensions on this CPU";
  for (bool mulx : MulxForms()) {
    for (size_t stop :
         {size_t{1}, size_t{2}, size_t{3}, size_t{700}, 2 * size_t{PointWalk::kBatch} - 1}) {
      PointWalk walk;
      StartAt(walk, testing::RandomBytes());
      std::vector<ShaCandidate> got;
      uint64_t count = 0;
      ASSERT_TRUE(ShaBatch(walk, mulx, got, count, stop));
      EXPECT_EQ(got.size(), stop);
      EXPECT_EQ(count, stop);
    }
    for (const auto& k : {testing::BnToBytes(testing::BnHex("5").get()),
                          testing::BnToBytes(testing::BnHex("200").get())}) {
      PointWalk walk;
      StartAt(walk, k);
      std::vector<ShaCandidate> got;
      uint64_t count = 0;
      EXPECT_FALSE(ShaBatch(walk, mulx, got, count));
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(count, 0u);
    }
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
