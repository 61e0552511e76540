#include "crypto/p256/spki_hash.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "crypto/p256/ec_ref.h"

namespace moxel::crypto::p256 {
namespace {

// Runs body on the hashes of every search path this CPU runs, each chosen through the setting
// as a user would choose it, so that the paths without AVX-512 run their own code even on a CPU
// that has it.
template <typename Body>
void ForEachPath(Body body) {
  for (SearchPath path : AvailableSearchPaths()) {
    const std::string name(SearchPathName(path));
    ::setenv(kSearchPathVariable, name.c_str(), 1);
    auto chosen = ChosenSearchPath();
    ::unsetenv(kSearchPathVariable);
    ASSERT_TRUE(chosen) << name << ": " << chosen.error().String();
    const SpkiHasher& hasher = SpkiHasherFor(*chosen);
    ASSERT_EQ(SearchPathName(hasher.path), name);
    const bool avx512 = path == SearchPath::kIfma || path == SearchPath::kAvx512;
    ASSERT_EQ(hasher.lanes == DoubleSha256LanesAvx512, avx512) << name;
    ASSERT_EQ(hasher.pairs == DoubleSha256PairsAvx512, avx512) << name;
    SCOPED_TRACE("search path " + name);
    body(hasher);
  }
}

TEST(SpkiHashTest, MessageIsOpenSslsEncodingOfTheKey) {
  auto key = testing::KeyFromScalar(testing::BnToBytes(testing::BnHex("1234567").get()));
  ASSERT_NE(key, nullptr);
  std::vector<uint8_t> der = testing::SpkiDer(key);
  EVP_PKEY_free(key);
  ASSERT_EQ(der.size(), kSpkiSize);
  SpkiMessage msg;
  // Only the coordinates are copied, x from bytes 27 to 58 and y from byte 59 on. The full
  // comparison below therefore also tests the prefix that SpkiMessage supplies itself.
  std::copy(der.begin() + 27, der.begin() + 59, msg.x().begin());
  std::copy(der.begin() + 59, der.end(), msg.y().begin());
  EXPECT_TRUE(std::equal(der.begin(), der.end(), msg.spki().begin()));
}

TEST(SpkiHashTest, EveryImplementationMatchesOpenSsl) {
  SpkiMessage msg;
  for (int i = 0; i < 300; i++) {
    // Arbitrary coordinates are fine: the hash does not care whether the point is on the curve.
    if (i > 0) {
      auto x = testing::RandomBytes(), y = testing::RandomBytes();
      std::copy(x.begin(), x.end(), msg.x().begin());
      std::copy(y.begin(), y.end(), msg.y().begin());
    }
    std::vector<uint8_t> spki(msg.spki().begin(), msg.spki().end());
    std::array<uint8_t, 32> want = testing::DoubleSha256(spki);
    std::array<uint8_t, 32> got{};
    DoubleSha256Portable(msg, got);
    ASSERT_EQ(got, want);
    if (HasShaExtensions()) {
      got.fill(0);
      DoubleSha256ShaExt(msg, got);
      ASSERT_EQ(got, want);
    }
    got.fill(0);
    DoubleSha256(msg, got);
    ASSERT_EQ(got, want);
    ForEachPath([&](const SpkiHasher& hasher) {
      got.fill(0);
      hasher.one(msg, got);
      ASSERT_EQ(got, want);
    });
  }
}

TEST(SpkiHashTest, LanesMatchOpenSsl) {
  std::vector<SpkiMessage> msgs(kHashLanes);
  std::array<uint8_t, 32> got[kHashLanes];
  for (int round = 0; round < 20; round++) {
    for (auto& msg : msgs) {
      auto x = testing::RandomBytes(), y = testing::RandomBytes();
      std::copy(x.begin(), x.end(), msg.x().begin());
      std::copy(y.begin(), y.end(), msg.y().begin());
    }
    auto check = [&](auto lanes) {
      for (auto& g : got) g.fill(0);
      lanes(msgs.data(), got);
      for (int l = 0; l < kHashLanes; l++) {
        std::vector<uint8_t> spki(msgs[l].spki().begin(), msgs[l].spki().end());
        ASSERT_EQ(got[l], testing::DoubleSha256(spki)) << l;
      }
    };
    check(DoubleSha256Lanes);
    ForEachPath([&](const SpkiHasher& hasher) { check(hasher.lanes); });
  }
}

// Pairs of messages with the same x and different y, as the search makes them, on random and
// edge coordinates (all bits clear, all set, one bit at either end), by the plain entry point and
// by the hash of every search path this CPU runs.
TEST(SpkiHashTest, PairsMatchOpenSsl) {
  std::vector<SpkiMessage> msgs(kPairLanes);
  std::array<uint8_t, 32> got[kPairLanes];
  auto edge = [](int i) {
    std::array<uint8_t, 32> v{};
    switch (i % 4) {
      case 1:
        v.fill(0xff);
        break;
      case 2:
        v[0] = 0x80;
        break;
      case 3:
        v[31] = 0x01;
        break;
    }
    return v;
  };
  using Pairs = void (*)(const SpkiMessage*, std::array<uint8_t, 32>*);
  std::vector<std::pair<std::string, Pairs>> impls = {{"DoubleSha256Pairs", DoubleSha256Pairs}};
  ForEachPath([&](const SpkiHasher& hasher) {
    impls.emplace_back(std::string(SearchPathName(hasher.path)), hasher.pairs);
  });
  for (int round = 0; round < 24; round++) {
    const bool edges = round < 4;
    for (int i = 0; i < kPairLanes; i++) {
      auto y = edges ? edge(round + i / 2 + 1) : testing::RandomBytes();
      if (i % 2 == 0) {
        auto x = edges ? edge(round + i / 8) : testing::RandomBytes();
        std::copy(x.begin(), x.end(), msgs[static_cast<size_t>(i)].x().begin());
      } else {
        auto x = msgs[static_cast<size_t>(i) - 1].x();
        std::copy(x.begin(), x.end(), msgs[static_cast<size_t>(i)].x().begin());
      }
      std::copy(y.begin(), y.end(), msgs[static_cast<size_t>(i)].y().begin());
    }
    for (const auto& [name, pairs] : impls) {
      for (auto& g : got) g.fill(0);
      pairs(msgs.data(), got);
      for (int l = 0; l < kPairLanes; l++) {
        std::vector<uint8_t> spki(msgs[static_cast<size_t>(l)].spki().begin(),
                                  msgs[static_cast<size_t>(l)].spki().end());
        ASSERT_EQ(got[l], testing::DoubleSha256(spki)) << name << " lane " << l;
      }
    }
  }
}

// The search's test of candidates given as words, against OpenSSL's digests: for every count of
// zero bits asked for and every set of valid candidates, exactly the valid candidates whose bytes
// 28 to 30 have that many trailing zero bits (or are zero) are returned, with the best lowest bit
// of each half. The words are random, or coordinates at their edges (all bits clear or set).
TEST(SpkiHashTest, TestOfPairWordsMatchesOpenSsl) {
  if (!HasAvx512()) GTEST_SKIP() << "no AVX-512 on this CPU";
  PairWords words{};
  int zero_bytes = 0;
  for (int round = 0; round < 400; round++) {
    const uint32_t edge = round == 0 ? 0 : round == 1 ? ~0u : 1;
    for (int k = 0; k < 8; k++) {
      for (int j = 0; j < 16; j++) {
        auto r = testing::RandomBytes();
        uint32_t v;
        std::memcpy(&v, r.data(), 4);
        words.x[k][j] = round < 2 ? edge : v;
        std::memcpy(&v, r.data() + 4, 4);
        words.y[0][k][j] = round < 2 ? edge : v;
        std::memcpy(&v, r.data() + 8, 4);
        words.y[1][k][j] = round < 2 ? edge : v;
      }
    }
    uint32_t tail[kPairWordsCandidates];
    for (int c = 0; c < kPairWordsCandidates; c++) {
      SpkiMessage msg;
      MessageOfPairWords(words, c, msg);
      std::vector<uint8_t> spki(msg.spki().begin(), msg.spki().end());
      auto digest = testing::DoubleSha256(spki);
      tail[c] = uint32_t{digest[28]} << 16 | uint32_t{digest[29]} << 8 | digest[30];
      zero_bytes += digest[30] == 0 ? 1 : 0;
    }
    for (uint32_t valid : {~0u, 0x0000ffffu, 0x5a5a00ffu, 0u}) {
      for (int zeros : {0, 1, 3, 8, 9, 24}) {
        uint32_t want = 0;
        uint32_t want_best[2] = {0, 0};
        for (int c = 0; c < kPairWordsCandidates; c++) {
          if (((valid >> c) & 1) == 0) continue;
          if ((tail[c] & ((1u << zeros) - 1)) == 0) want |= 1u << c;
          uint32_t marked = tail[c] | 1u << 24;
          want_best[c / 16] = std::max(want_best[c / 16], marked & (0u - marked));
        }
        uint32_t best[2];
        ASSERT_EQ(TestPairWordsAvx512(words, valid, zeros, best), want)
            << round << " " << zeros << " " << valid;
        ASSERT_EQ(best[0], want_best[0]) << round;
        ASSERT_EQ(best[1], want_best[1]) << round;
      }
    }
  }
  // Byte 30 is zero in about one digest in 256: some were met, so byte 29 was tested too.
  EXPECT_GT(zero_bytes, 0);
}

}  // namespace
}  // namespace moxel::crypto::p256
