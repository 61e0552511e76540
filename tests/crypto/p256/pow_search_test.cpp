#include "crypto/p256/pow_search.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "crypto/p256/ec_ref.h"
#include "crypto/p256/field_ifma.h"
#include "crypto/p256/openssl_ec.h"
#include "crypto/p256/point_walk.h"
#include "crypto/p256/private_key.h"

namespace moxel::crypto::p256 {
namespace {

std::unique_ptr<Walker> NewWalker(const WalkerOptions& o) {
  auto w = Walker::New(o);
  EXPECT_TRUE(w.has_value()) << w.error().String();
  return w ? std::move(*w) : nullptr;
}

// Every way this CPU runs a walker: each path as chosen by default, and the sha path with its
// field multiplication in the plain C++ form besides (the default takes mulx where the CPU has
// it).
struct WalkerForm {
  SearchPath path;
  std::optional<bool> mulx;
};
std::vector<WalkerForm> WalkerForms() {
  std::vector<WalkerForm> forms;
  for (SearchPath path : AvailableSearchPaths()) {
    forms.push_back({path, std::nullopt});
    if (path == SearchPath::kSha) forms.push_back({path, false});
  }
  return forms;
}
std::string FormName(const WalkerForm& f) {
  return std::string(SearchPathName(f.path)) + (f.mulx == false ? " without mulx" : "");
}

// Chooses the search path through the environment, as a user does, for its lifetime.
class PathSetting {
 public:
  explicit PathSetting(const char* value) { ::setenv(kSearchPathVariable, value, 1); }
  explicit PathSetting(SearchPath path) : PathSetting(std::string(SearchPathName(path)).c_str()) {}
  ~PathSetting() { ::unsetenv(kSearchPathVariable); }
  PathSetting(const PathSetting&) = delete;
  PathSetting& operator=(const PathSetting&) = delete;
};

TEST(WalkerTest, TheSettingChoosesThePathOrIsRefused) {
  const std::vector<SearchPath> paths = AvailableSearchPaths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.back(), SearchPath::kPortable);
  EXPECT_EQ(paths.front(), HasIfma() ? SearchPath::kIfma : paths.front());
  for (bool empty : {false, true}) {
    if (empty) ::setenv(kSearchPathVariable, "", 1);
    auto walker = NewWalker(WalkerOptions{});
    ASSERT_NE(walker, nullptr);
    EXPECT_EQ(walker->path(), paths.front());
    ::unsetenv(kSearchPathVariable);
  }
  for (SearchPath path :
       {SearchPath::kIfma, SearchPath::kAvx512, SearchPath::kSha, SearchPath::kPortable}) {
    PathSetting setting(path);
    auto walker = Walker::New(WalkerOptions{});
    if (SearchPathAvailable(path)) {
      ASSERT_TRUE(walker.has_value()) << walker.error().String();
      EXPECT_EQ((*walker)->path(), path);
      EXPECT_EQ((*walker)->vector(), path == SearchPath::kIfma);
    } else {
      ASSERT_FALSE(walker.has_value());
      EXPECT_TRUE(Is(walker.error(), ErrBadSetting));
      EXPECT_NE(walker.error().String().find("this CPU lacks"), std::string::npos);
    }
  }
  struct Refused {
    const char* value;
    const char* message;
  } refused[] = {
      {"fast",
       "p256 error: MOXEL_SEARCH_PATH=\"fast\" names no search path (ifma, avx512, sha "
       "or portable)"},
      {"IFMA",
       "p256 error: MOXEL_SEARCH_PATH=\"IFMA\" names no search path (ifma, avx512, sha "
       "or portable)"},
      {" sha",
       "p256 error: MOXEL_SEARCH_PATH=\" sha\" names no search path (ifma, avx512, sha "
       "or portable)"},
  };
  for (const Refused& r : refused) {
    PathSetting setting(r.value);
    auto walker = Walker::New(WalkerOptions{});
    ASSERT_FALSE(walker.has_value()) << r.value;
    EXPECT_TRUE(Is(walker.error(), ErrBadSetting));
    EXPECT_EQ(walker.error().String(), r.message);
  }
}

// Each hit, checked without the search's code: OpenSSL derives the public key from the private
// scalar, encodes it, hashes it twice; the ID and difficulty are recomputed from that digest.
void CheckHit(const Hit& hit, uint8_t version, int min_difficulty) {
  std::array<uint8_t, 32> d{};
  std::copy(hit.key.bytes().begin(), hit.key.bytes().end(), d.begin());
  EVP_PKEY* key = testing::KeyFromScalar(d);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 256);
  std::vector<uint8_t> der = testing::SpkiDer(key);
  EVP_PKEY_free(key);
  ASSERT_EQ(der.size(), 91u);
  EXPECT_TRUE(std::equal(hit.public_point.begin(), hit.public_point.end(), der.begin() + 26));
  std::array<uint8_t, 32> want = testing::DoubleSha256(der);
  want[31] = version;
  EXPECT_EQ(hit.id, want);
  int zeros = 8;
  int i = 30;
  while (i >= 0 && want[i] == 0) {
    zeros += 8;
    i--;
  }
  for (uint8_t b = i >= 0 ? want[i] : 1; (b & 1) == 0; b >>= 1) zeros++;
  EXPECT_EQ(hit.difficulty, zeros);
  EXPECT_GE(hit.difficulty, min_difficulty);

  // The key handed on to certificates encodes to the same public key.
  auto imported = PrivateKeyFromHit(hit);
  ASSERT_TRUE(imported.has_value()) << imported.error().String();
  auto pub = PublicKeyFromPrivate(*imported);
  ASSERT_TRUE(pub.has_value());
  auto imported_der = MarshalPKIXPublicKey(*pub);
  ASSERT_TRUE(imported_der.has_value());
  EXPECT_EQ(*imported_der, der);
}

TEST(WalkerTest, IdDifficultyCountsTrailingZeroBitsPlusTheVersionByte) {
  struct Case {
    int index;
    uint8_t value;
    int want;
  } cases[] = {{30, 0x01, 8}, {30, 0x80, 15}, {28, 0x40, 30}, {0, 0x01, 248}, {0, 0x80, 255}};
  for (const Case& c : cases) {
    std::array<uint8_t, 32> id{};
    id[c.index] = c.value;
    id[31] = 0x07;
    EXPECT_EQ(IdDifficulty(id), c.want) << c.index;
  }
  std::array<uint8_t, 32> zero{};
  EXPECT_EQ(IdDifficulty(zero), 256);
}

// Many hits at a low minimum, from several walkers at once and from separate runs (including
// walks short enough to draw a new secret every batch), on every path this CPU runs: each is a
// valid key with the right ID and difficulty, and none repeats or is a near neighbour of another.
TEST(WalkerTest, HitsAreValidKeysAndNeverRepeat) {
  std::mutex mu;
  int negated_hits = 0;
  std::set<std::array<uint8_t, 65>> points;
  std::set<std::vector<uint8_t>> keys;
  auto collect = [&](const WalkerOptions& opts, int want_hits) {
    auto walker = NewWalker(opts);
    ASSERT_NE(walker, nullptr);
    if (opts.path) {
      EXPECT_EQ(walker->path(), *opts.path);
    }
    int hits = 0;
    uint64_t attempts = 0, attempts_at_last_hit = 0;
    Error err = walker->Run(
        Context::Background(),
        [&](Hit& hit) -> Result<bool> {
          // Progress up to and including this hit was reported before it.
          EXPECT_GT(attempts, attempts_at_last_hit);
          attempts_at_last_hit = attempts;
          CheckHit(hit, opts.version, opts.min_difficulty);
          std::lock_guard lock(mu);
          negated_hits += hit.negated ? 1 : 0;
          EXPECT_TRUE(points.insert(hit.public_point).second);
          EXPECT_TRUE(keys.insert({hit.key.bytes().begin(), hit.key.bytes().end()}).second);
          return ++hits == want_hits;
        },
        [&](uint64_t n, int best) {
          EXPECT_GT(n, 0u);
          attempts += n;
          EXPECT_GE(best, 8);
        });
    EXPECT_FALSE(err) << err.String();
    EXPECT_GT(attempts, 0u);
  };
  const std::vector<WalkerForm> forms = WalkerForms();
  std::vector<std::thread> workers;
  for (size_t i = 0; i < forms.size(); i++) {
    WalkerOptions opts{static_cast<uint8_t>(i), 12, 1 << 20};
    opts.path = forms[i].path;
    opts.mulx = forms[i].mulx;
    workers.emplace_back([&, opts] { collect(opts, 40); });
  }
  for (auto& t : workers) t.join();
  // The same chosen by the setting, with a new secret every batch.
  for (const WalkerForm& form : forms) {
    PathSetting setting(form.path);
    WalkerOptions opts{0, 11, 1};
    opts.mulx = form.mulx;
    collect(opts, 30);
  }
  const int total = static_cast<int>(forms.size()) * (40 + 30);
  EXPECT_EQ(points.size(), static_cast<size_t>(total));
  // Both points of a walked x are candidates, so both signs are found (about half each).
  EXPECT_GT(negated_hits, total / 4);
  EXPECT_LT(negated_hits, total - total / 4);

  // Every hit ends its walk: no two keys lie within a walk's reach of each other or of each
  // other's negation.
  auto n = testing::BnHex(testing::kNHex);
  auto reach = testing::BnHex("10000000000");  // 2^40, beyond any walk
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  std::vector<testing::Bn> scalars;
  for (const auto& k : keys) scalars.emplace_back(BN_bin2bn(k.data(), 32, nullptr));
  testing::Bn diff(BN_new()), other(BN_new());
  for (size_t i = 0; i < scalars.size(); i++) {
    for (size_t j = i + 1; j < scalars.size(); j++) {
      // Neither k_i - k_j nor k_i + k_j (keys of mirrored points of one walk) is small.
      for (bool sum : {false, true}) {
        if (sum) {
          BN_mod_add(diff.get(), scalars[i].get(), scalars[j].get(), n.get(), ctx.get());
        } else {
          BN_mod_sub(diff.get(), scalars[i].get(), scalars[j].get(), n.get(), ctx.get());
        }
        BN_sub(other.get(), n.get(), diff.get());
        ASSERT_GT(BN_cmp(diff.get(), reach.get()), 0);
        ASSERT_GT(BN_cmp(other.get(), reach.get()), 0);
      }
    }
  }
}

// Thousands of hits, so that some come from every place in a batch: none is refused by the
// walker's own check. At this difficulty a walk often lasts a whole batch, and about one hit in
// two thousand is its last point, the one most easily mislabelled; on the ifma path, which
// hashes a batch's points two offsets at a time, several of them are met. The 64-bit paths,
// slower, make fewer.
TEST(WalkerTest, HitsFromEveryPlaceInABatchAreRight) {
  for (const WalkerForm& form : WalkerForms()) {
    WalkerOptions opts{0, 19, 1 << 24};
    opts.path = form.path;
    opts.mulx = form.mulx;
    auto walker = NewWalker(opts);
    ASSERT_NE(walker, nullptr);
    const int want = form.path == SearchPath::kIfma ? 15000 : 300;
    int hits = 0;
    Error err = walker->Run(Context::Background(), [&](Hit& hit) -> Result<bool> {
      EXPECT_GE(hit.difficulty, 19);
      return ++hits == want;
    });
    EXPECT_FALSE(err) << FormName(form) << " after " << hits << " hits: " << err.String();
  }
}

TEST(WalkerTest, KeyWhosePointDoesNotMatchIsRefused) {
  auto walker = NewWalker(WalkerOptions{0, 8, 1 << 24});
  ASSERT_NE(walker, nullptr);
  Error err = walker->Run(Context::Background(), [&](Hit& hit) -> Result<bool> {
    EXPECT_TRUE(PrivateKeyFromHit(hit).has_value());
    hit.public_point[64] ^= 1;
    auto refused = PrivateKeyFromHit(hit);
    EXPECT_FALSE(refused.has_value());
    if (!refused) {
      EXPECT_TRUE(Is(refused.error(), ErrP256)) << refused.error().String();
    }
    return true;
  });
  EXPECT_FALSE(err);
}

// A walker made to commit an arithmetic fault (a key off by one step, or a point with a flipped
// bit) on candidates of one sign ends with the mismatch error at the first hit of that sign, and
// hands out no wrong key before.
TEST(WalkerTest, ArithmeticFaultEndsTheRunWithTheMismatchError) {
  struct Case {
    WalkerFault fault;
    bool negated;  // the sign the fault touches
  } cases[] = {{WalkerFault::kKeyOffset, false},
               {WalkerFault::kNegatedKeyOffset, true},
               {WalkerFault::kPoint, false},
               {WalkerFault::kNegatedPoint, true}};
  for (const Case& c : cases) {
    for (const WalkerForm& form : WalkerForms()) {
      PathSetting setting(form.path);
      WalkerOptions opts{0, 10, 1 << 24};
      opts.fault_for_tests = c.fault;
      opts.mulx = form.mulx;
      auto walker = NewWalker(opts);
      ASSERT_NE(walker, nullptr);
      EXPECT_EQ(walker->path(), form.path);
      int hits = 0;
      Error err = walker->Run(Context::Background(), [&](Hit& hit) -> Result<bool> {
        std::array<uint8_t, 32> d{};
        std::copy(hit.key.bytes().begin(), hit.key.bytes().end(), d.begin());
        EXPECT_EQ(testing::PublicPoint(d), hit.public_point);
        EXPECT_NE(hit.negated, c.negated);
        return ++hits == 100;
      });
      EXPECT_TRUE(Is(err, ErrP256))
          << static_cast<int>(c.fault) << " " << FormName(form) << " " << err.String();
      EXPECT_EQ(err.String(),
                "p256 error: a walked point does not match its recomputed public key");
      EXPECT_LT(hits, 100);
    }
  }
}

// The attempts reported are the candidates hashed: both points of every walked point, in every
// walk the walker runs at once, on every path.
TEST(WalkerTest, AttemptsCountBothCandidatesOfEveryPoint) {
  for (const WalkerForm& form : WalkerForms()) {
    WalkerOptions opts{0, 255, 1 << 24};
    opts.path = form.path;
    opts.mulx = form.mulx;
    auto walker = NewWalker(opts);
    ASSERT_NE(walker, nullptr);
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::vector<uint64_t> reports;
    Error err = walker->Run(
        ctx, [](Hit&) -> Result<bool> { return true; },
        [&, c = cancel](uint64_t n, int) {
          reports.push_back(n);
          if (reports.size() == 3) c();
        });
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.String();
    const uint64_t walks = walker->vector() ? 8 : 1;
    EXPECT_EQ(reports, std::vector<uint64_t>(3, 2 * PointWalk::kBatch * walks));
  }
}

TEST(WalkerTest, CallbackErrorEndsTheRun) {
  auto walker = NewWalker(WalkerOptions{0, 8, 1 << 24});
  ASSERT_NE(walker, nullptr);
  int calls = 0;
  Error err = walker->Run(Context::Background(), [&](Hit&) -> Result<bool> {
    calls++;
    return Fail(Error::Msg("stop here"));
  });
  EXPECT_EQ(err.String(), "stop here");
  EXPECT_EQ(calls, 1);
}

TEST(WalkerTest, ContextEndsTheRun) {
  // Already cancelled: no work at all.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    auto walker = NewWalker(WalkerOptions{0, 8, 1 << 24});
    ASSERT_NE(walker, nullptr);
    Error err = walker->Run(ctx, [](Hit&) -> Result<bool> { return true; });
    EXPECT_TRUE(Is(err, ErrCanceled)) << err.String();
  }
  // Cancelled and past a deadline while searching for what will never be found.
  for (bool deadline : {false, true}) {
    auto [ctx, cancel] = deadline
                             ? WithTimeout(Context::Background(), std::chrono::milliseconds(50))
                             : WithCancel(Context::Background());
    auto walker = NewWalker(WalkerOptions{0, 250, 1 << 24});
    ASSERT_NE(walker, nullptr);
    std::thread canceller;
    if (!deadline) {
      canceller = std::thread([c = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c();
      });
    }
    uint64_t attempts = 0;
    Error err = walker->Run(
        ctx, [](Hit&) -> Result<bool> { return true; }, [&](uint64_t n, int) { attempts += n; });
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_TRUE(Is(err, deadline ? ErrDeadlineExceeded : ErrCanceled)) << err.String();
    EXPECT_GT(attempts, 0u);
  }
}

}  // namespace
}  // namespace moxel::crypto::p256
