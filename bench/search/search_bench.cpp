// Attempts per second of the proof-of-work key search, beside the plain loop it replaces (a fresh
// OpenSSL key per attempt), the cost of the two SHA-256 computations every attempt needs, and the
// walk's arithmetic alone, on the path this CPU takes (eight walks in IFMA registers, or one walk
// in 64-bit limbs) and on the 64-bit path for comparison.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "crypto/p256/field.h"
#include "crypto/p256/field_ifma.h"
#include "crypto/p256/point_walk.h"
#include "crypto/p256/point_walk8.h"
#include "crypto/p256/pow_search.h"
#include "crypto/p256/search_path.h"
#include "crypto/p256/spki_hash.h"

namespace {

using namespace moxel;
using namespace moxel::crypto::p256;

// The baseline: a fresh key per attempt, its DER SubjectPublicKeyInfo, two SHA-256.
void BM_FreshKeyBaseline(benchmark::State& state) {
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  unsigned char digest[32];
  for (auto _ : state) {
    EC_KEY* key = EC_KEY_new();
    EC_KEY_set_group(key, group);
    if (EC_KEY_generate_key(key) != 1) state.SkipWithError("EC_KEY_generate_key failed");
    unsigned char* der = nullptr;
    int len = i2d_EC_PUBKEY(key, &der);
    unsigned int n = 0;
    EVP_Digest(der, static_cast<size_t>(len), digest, &n, EVP_sha256(), nullptr);
    EVP_Digest(digest, 32, digest, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
    OPENSSL_free(der);
    EC_KEY_free(key);
  }
  EC_GROUP_free(group);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshKeyBaseline)->UseRealTime();

// The hashing floor: the two SHA-256 of the 91-byte SPKI, by OpenSSL and by ours.
void BM_HashFloorOpenSsl(benchmark::State& state) {
  SpkiMessage msg;
  unsigned char digest[32];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_sha256();
  for (auto _ : state) {
    unsigned int n = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, msg.spki().data(), kSpkiSize);
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, digest, 32);
    EVP_DigestFinal_ex(ctx, digest, &n);
    benchmark::DoNotOptimize(digest);
    msg.x()[0] = digest[0];
  }
  EVP_MD_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashFloorOpenSsl)->UseRealTime();

template <void (*Hash)(const SpkiMessage&, std::span<uint8_t, 32>)>
void BM_HashFloorOurs(benchmark::State& state) {
  if (Hash == DoubleSha256ShaExt && !HasShaExtensions()) {
    state.SkipWithError("no SHA extensions on this CPU");
    return;
  }
  SpkiMessage msg;
  std::array<uint8_t, 32> digest{};
  for (auto _ : state) {
    Hash(msg, digest);
    benchmark::DoNotOptimize(digest);
    msg.x()[0] = digest[0];
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashFloorOurs<DoubleSha256ShaExt>)->Name("BM_HashFloorShaExt")->UseRealTime();
BENCHMARK(BM_HashFloorOurs<DoubleSha256Portable>)->Name("BM_HashFloorPortable")->UseRealTime();

void BM_HashFloorLanes(benchmark::State& state) {
  SpkiMessage msgs[kHashLanes];
  std::array<uint8_t, 32> digests[kHashLanes];
  for (auto _ : state) {
    DoubleSha256Lanes(msgs, digests);
    benchmark::DoNotOptimize(digests);
    for (int l = 0; l < kHashLanes; l++) msgs[l].x()[0] = digests[l][0];
  }
  state.SetItemsProcessed(state.iterations() * kHashLanes);
}
BENCHMARK(BM_HashFloorLanes)->UseRealTime();

// The same with the rounds a point and its mirror share computed once per pair, as the search
// hashes them.
void BM_HashFloorPairs(benchmark::State& state) {
  SpkiMessage msgs[kPairLanes];
  std::array<uint8_t, 32> digests[kPairLanes];
  for (auto _ : state) {
    DoubleSha256Pairs(msgs, digests);
    benchmark::DoNotOptimize(digests);
    for (int l = 0; l < kPairLanes; l += 2) {
      msgs[l].x()[0] = msgs[l + 1].x()[0] = digests[l][0];
      msgs[l + 1].y()[0] = digests[l + 1][0];
    }
  }
  state.SetItemsProcessed(state.iterations() * kPairLanes);
}
BENCHMARK(BM_HashFloorPairs)->UseRealTime();

// What the ifma path's search calls instead: the same paired hash taking its message words as
// the walk writes them, and computing byte 30 of each digest only.
void BM_HashFloorPairWords(benchmark::State& state) {
  if (!HasAvx512()) {
    state.SkipWithError("no AVX-512 on this CPU");
    return;
  }
  PairWords words{};
  uint32_t best[2];
  for (auto _ : state) {
    uint32_t flagged = TestPairWordsAvx512(words, ~0u, 22, best);
    benchmark::DoNotOptimize(flagged);
    words.x[0][0] += best[0] + flagged;
    words.y[1][7][3] += best[1];
  }
  state.SetItemsProcessed(state.iterations() * kPairWordsCandidates);
}
BENCHMARK(BM_HashFloorPairWords)->UseRealTime();

// The walk's arithmetic alone, without hashing: points per second, each made ready to hash as
// both candidates (x, y) and (x, -y) in big-endian bytes, as the search uses them.
void BM_WalkArithmetic(benchmark::State& state) {
  if (PointWalk::Init()) state.SkipWithError("table setup failed");
  PointWalk walk;
  walk.Start(AffinePoint{FeFromBytes(std::array<uint8_t, 32>{1, 2, 3}),
                         FeFromBytes(std::array<uint8_t, 32>{4, 5, 6})});
  // The start need not be on the curve for timing; an off-curve walk costs the same.
  SpkiMessage pos, neg;
  uint64_t points = 0;
  for (auto _ : state) {
    walk.Next([&](int64_t, const Fe& x, const Fe& y) {
      FeToBytes(x, pos.x());
      FeToBytesWithNeg(y, pos.y(), neg.y());
      benchmark::DoNotOptimize(pos);
      benchmark::DoNotOptimize(neg);
      points++;
    });
  }
  state.SetItemsProcessed(static_cast<int64_t>(points));
}
BENCHMARK(BM_WalkArithmetic)->UseRealTime();

void BM_WalkArithmeticIfma(benchmark::State& state) {
  if (!HasIfma()) {
    state.SkipWithError("no AVX-512 IFMA on this CPU");
    return;
  }
  if (PointWalk8::Init()) state.SkipWithError("table setup failed");
  auto walk = PointWalk8::New();
  for (int l = 0; l < PointWalk8::kLanes; l++) {
    uint8_t b = static_cast<uint8_t>(l + 1);
    walk->Start(l, AffinePoint{FeFromBytes(std::array<uint8_t, 32>{1, 2, b}),
                               FeFromBytes(std::array<uint8_t, 32>{4, 5, b})});
  }
  uint64_t offsets = 0;
  PairWords words;
  for (auto _ : state) {
    benchmark::DoNotOptimize(walk->Prepare());
    walk->Emit(
        words, [](void* arg, int64_t, int) { ++*static_cast<uint64_t*>(arg); }, &offsets);
    benchmark::DoNotOptimize(words);
  }
  state.SetItemsProcessed(static_cast<int64_t>(offsets * PointWalk8::kLanes));
}
BENCHMARK(BM_WalkArithmeticIfma)->UseRealTime();

// The 64-bit walk followed by one SHA-256 at a time with the SHA instructions, each batch walked
// before it is hashed: how the sha path ran before its walk hashed each pair of points while
// computing the next (the sha row of the table above is the search as it runs now). range(0) is
// the candidates hashed per walked point: 1 as the search did before it took both points of each
// x, 2 as it does now.
void BM_SearchWithoutAvx512(benchmark::State& state) {
  if (!HasShaExtensions()) {
    state.SkipWithError("no SHA extensions on this CPU");
    return;
  }
  if (PointWalk::Init()) state.SkipWithError("table setup failed");
  const bool both = state.range(0) == 2;
  PointWalk walk;
  walk.Start(AffinePoint{FeFromBytes(std::array<uint8_t, 32>{1, 2, 3}),
                         FeFromBytes(std::array<uint8_t, 32>{4, 5, 6})});
  SpkiMessage pos, neg;
  std::array<uint8_t, 32> digest{};
  uint64_t candidates = 0;
  for (auto _ : state) {
    walk.Next([&](int64_t, const Fe& x, const Fe& y) {
      FeToBytes(x, pos.x());
      if (both) {
        std::copy(pos.x().begin(), pos.x().end(), neg.x().begin());
        FeToBytesWithNeg(y, pos.y(), neg.y());
        DoubleSha256ShaExt(neg, digest);
        benchmark::DoNotOptimize(digest);
      } else {
        FeToBytes(y, pos.y());
      }
      DoubleSha256ShaExt(pos, digest);
      benchmark::DoNotOptimize(digest);
      candidates += both ? 2 : 1;
    });
  }
  state.SetItemsProcessed(static_cast<int64_t>(candidates));
}
BENCHMARK(BM_SearchWithoutAvx512)->Arg(1)->Arg(2)->UseRealTime();

// Runs the search with the given number of workers as the product runs them: each worker makes
// its walker on its own thread and searches on a context shared by all, cancelled here after the
// given time. Returns every attempt made, or nothing when a worker failed. Counting every attempt
// over the wall time means a worker slowed by a neighbour on the host lowers the figure by its
// own share only, as it does in a real search.
std::optional<uint64_t> SearchFor(int workers, std::chrono::milliseconds run_time,
                                  std::optional<SearchPath> path = std::nullopt) {
  struct alignas(128) Count {
    uint64_t attempts = 0;
    bool failed = false;
  };
  std::vector<Count> counts(static_cast<size_t>(workers));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; i++) {
    threads.emplace_back([&counts, i, path, ctx = ctx] {
      Count& count = counts[static_cast<size_t>(i)];
      WalkerOptions options{0, 255, uint64_t{1} << 24};
      options.path = path;
      auto walker = Walker::New(options);
      if (!walker) {
        count.failed = true;
        return;
      }
      uint64_t n = 0;
      Error err = (*walker)->Run(
          ctx, [](Hit&) -> Result<bool> { return false; },
          [&n](uint64_t attempts, int) { n += attempts; });
      count.attempts = n;
      if (!Is(err, ErrCanceled)) count.failed = true;
    });
  }
  std::this_thread::sleep_for(run_time);
  cancel();
  for (auto& t : threads) t.join();
  uint64_t total = 0;
  for (const Count& c : counts) {
    if (c.failed) return std::nullopt;
    total += c.attempts;
  }
  return total;
}

// Attempts per second of the whole search with range(0) workers; range(1) 0 keeps it on the
// 64-bit path.
void BM_Search(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  const bool allow_vector = state.range(1) != 0;
  std::optional<SearchPath> path;
  if (!allow_vector) path = HasAvx512() ? SearchPath::kAvx512 : SearchPath::kSha;
  if (!SearchPathAvailable(path.value_or(SearchPath::kPortable))) path = SearchPath::kPortable;
  uint64_t total = 0;
  for (auto _ : state) {
    auto n = SearchFor(workers, std::chrono::milliseconds(250), path);
    if (!n) {
      state.SkipWithError("a worker failed");
      return;
    }
    total += *n;
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
  state.counters["workers"] = workers;
  state.counters["vector"] = !path && HasIfma() ? 1 : 0;
}

// The scaling of range(0) workers over one: short runs of one worker and of range(0) workers
// alternate, so that both see the same conditions on a shared host, whose load drifts over
// seconds and would otherwise decide the ratio. The figure is the median ratio of the pairs,
// which one pair caught by a burst on the host does not move.
void BM_Scaling(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  constexpr auto kRunTime = std::chrono::milliseconds(100);
  std::vector<double> ratios;
  for (auto _ : state) {
    auto one = SearchFor(1, kRunTime);
    auto many = SearchFor(workers, kRunTime);
    if (!one || !many || *one == 0) {
      state.SkipWithError("a worker failed");
      return;
    }
    ratios.push_back(static_cast<double>(*many) / static_cast<double>(*one));
  }
  std::sort(ratios.begin(), ratios.end());
  size_t n = ratios.size();
  state.counters["workers"] = workers;
  state.counters["scaling"] = n % 2 == 1 ? ratios[n / 2] : (ratios[n / 2 - 1] + ratios[n / 2]) / 2;
  state.counters["pairs"] = static_cast<double>(n);
}

// Thread CPU time, which a busy host does not inflate the way it inflates wall time.
double ThreadSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Messages per CPU second of the path's own hash, run for about `seconds`.
double FloorRate(SearchPath path, double seconds) {
  // The hash a walker on this path calls for its candidates, 32 messages at a time.
  const auto hash = SpkiHasherFor(path).pairs;
  SpkiMessage msgs[kPairLanes];
  std::array<uint8_t, 32> digests[kPairLanes];
  uint64_t n = 0;
  const double start = ThreadSeconds();
  double now = start;
  while (now - start < seconds) {
    for (int rep = 0; rep < 64; rep++) {
      hash(msgs, digests);
      benchmark::DoNotOptimize(digests);
      for (int l = 0; l < kPairLanes; l += 2) {
        msgs[l].x()[0] = msgs[l + 1].x()[0] = digests[l][0];
        msgs[l + 1].y()[0] = digests[l + 1][0];
      }
    }
    n += 64 * kPairLanes;
    now = ThreadSeconds();
  }
  return static_cast<double>(n) / (now - start);
}

// Candidates per CPU second of the ifma path's own test of candidates given as words (byte 30
// of each digest only), run for about `seconds`.
double WordsRate(double seconds) {
  PairWords words{};
  uint32_t best[2];
  uint64_t n = 0;
  const double start = ThreadSeconds();
  double now = start;
  while (now - start < seconds) {
    for (int rep = 0; rep < 64; rep++) {
      uint32_t flagged = TestPairWordsAvx512(words, ~0u, 22, best);
      benchmark::DoNotOptimize(flagged);
      words.x[0][0] += best[0] + flagged;
      words.y[1][7][3] += best[1];
    }
    n += 64 * kPairWordsCandidates;
    now = ThreadSeconds();
  }
  return static_cast<double>(n) / (now - start);
}

// Candidates per CPU second of one walker on the path, on this thread, run for about `seconds`.
std::optional<double> SearchRate(SearchPath path, std::optional<bool> mulx, double seconds) {
  WalkerOptions options{0, 255, uint64_t{1} << 24};
  options.path = path;
  options.mulx = mulx;
  auto walker = Walker::New(options);
  if (!walker) return std::nullopt;
  auto [ctx, cancel] = WithCancel(Context::Background());
  uint64_t n = 0;
  const double start = ThreadSeconds();
  double end = start;
  Error err = (*walker)->Run(
      ctx, [](Hit&) -> Result<bool> { return false; },
      [&, c = cancel](uint64_t attempts, int) {
        n += attempts;
        end = ThreadSeconds();
        if (end - start >= seconds) c();
      });
  if (!Is(err, ErrCanceled)) return std::nullopt;
  return static_cast<double>(n) / (end - start);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The share of its own hash that one worker of the search reaches on the path given by range(0)
// (a SearchPath), with the field multiplication range(1) forces on the sha path (0 plain C++, 1
// mulx, -1 the walker's own choice), in CPU time of this thread: short runs of the hash alone and
// of the search alternate, so that both meet the same conditions on a shared host, and each pair
// gives one ratio. Reports the minimum and median of the rates and of the ratios.
void BM_SearchVsFloor(benchmark::State& state) {
  const auto path = static_cast<SearchPath>(state.range(0));
  const std::optional<bool> mulx =
      state.range(1) < 0 ? std::nullopt : std::optional<bool>(state.range(1) == 1);
  if (!SearchPathAvailable(path) || (mulx == true && !HasMulx())) {
    state.SkipWithError("this CPU lacks the path");
    return;
  }
  if (PointWalk::Init() || (path == SearchPath::kIfma && PointWalk8::Init())) {
    state.SkipWithError("table setup failed");
    return;
  }
  constexpr double kRunSeconds = 0.15;
  std::vector<double> floors, searches, shares, called, called_shares;
  for (auto _ : state) {
    double floor = FloorRate(path, kRunSeconds);
    // The ifma path calls a leaner form of the paired hash; its share of that is shown beside.
    double words = path == SearchPath::kIfma ? WordsRate(kRunSeconds) : floor;
    auto search = SearchRate(path, mulx, kRunSeconds);
    if (!search) {
      state.SkipWithError("the walker failed");
      return;
    }
    floors.push_back(floor);
    searches.push_back(*search);
    shares.push_back(*search / floor);
    called.push_back(words);
    called_shares.push_back(*search / words);
  }
  state.counters["called_median"] = Median(called);
  state.counters["called_share_min"] =
      *std::min_element(called_shares.begin(), called_shares.end());
  state.counters["called_share_median"] = Median(called_shares);
  state.counters["path"] = static_cast<double>(state.range(0));
  state.counters["mulx"] = static_cast<double>(state.range(1));
  state.counters["floor_min"] = *std::min_element(floors.begin(), floors.end());
  state.counters["floor_median"] = Median(floors);
  state.counters["search_min"] = *std::min_element(searches.begin(), searches.end());
  state.counters["search_median"] = Median(searches);
  state.counters["share_min"] = *std::min_element(shares.begin(), shares.end());
  state.counters["share_median"] = Median(shares);
  state.counters["pairs"] = static_cast<double>(shares.size());
}
BENCHMARK(BM_SearchVsFloor)
    ->Args({static_cast<int>(SearchPath::kIfma), -1})
    ->Args({static_cast<int>(SearchPath::kAvx512), -1})
    ->Args({static_cast<int>(SearchPath::kSha), -1})
    ->Args({static_cast<int>(SearchPath::kSha), 0})
    ->Args({static_cast<int>(SearchPath::kPortable), -1})
    ->Iterations(15);

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
BENCHMARK(BM_Search)->Args({1, 0})->Args({1, 1})->Args({4, 1})->Args({kCores, 1})->UseRealTime();
BENCHMARK(BM_Scaling)->Arg(4)->Arg(kCores)->MinTime(6)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto chosen = ChosenSearchPath();
  benchmark::AddCustomContext(
      "search_path", chosen ? std::string(SearchPathName(*chosen)) : chosen.error().String());
  std::string available;
  for (SearchPath p : AvailableSearchPaths()) {
    if (!available.empty()) available += " ";
    available += SearchPathName(p);
  }
  benchmark::AddCustomContext("available_paths", available);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
