#include "crypto/p256/pow_search.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "crypto/p256/field_ifma.h"
#include "crypto/p256/openssl_ec.h"
#include "crypto/p256/point_walk.h"
#include "crypto/p256/point_walk8.h"
#include "crypto/p256/point_walk_sha.h"
#include "crypto/p256/scalar.h"
#include "crypto/p256/spki_hash.h"

namespace moxel::crypto::p256 {

PrivateScalar::PrivateScalar(std::span<const uint8_t, 32> b) {
  std::memcpy(bytes_.data(), b.data(), 32);
}
PrivateScalar::PrivateScalar(PrivateScalar&& o) noexcept : bytes_(o.bytes_) {
  OPENSSL_cleanse(o.bytes_.data(), o.bytes_.size());
}
PrivateScalar& PrivateScalar::operator=(PrivateScalar&& o) noexcept {
  if (this != &o) {
    bytes_ = o.bytes_;
    OPENSSL_cleanse(o.bytes_.data(), o.bytes_.size());
  }
  return *this;
}
PrivateScalar::~PrivateScalar() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

int IdDifficulty(std::span<const uint8_t, 32> id) {
  for (int i = 30; i >= 0; i--) {
    if (id[i] != 0) return 8 * (31 - i) + std::countr_zero(id[i]);
  }
  return 256;
}

namespace {

// Where a hashed candidate comes from: its walk, its offset on that walk, and its sign.
struct Tag {
  int64_t offset = 0;
  int lane = 0;
  bool negated = false;
};

// One batch of a run: where its hits go, and what it has seen so far.
struct Batch {
  const HitCallback& on_hit;
  const ProgressCallback& on_progress;
  uint64_t count = 0;  // candidates examined and not yet reported
  int best = 0;        // the highest difficulty among them
  bool done = false;   // a hit callback answered done
  bool ended = false;  // done, or failed: no further candidate is examined
  Error failure{};
  int filled = 0;  // on the 64-bit walk, the slots of msgs filled since the last hash
  // On the ifma path, the walks' centers for this batch: Emit moves them on before the last
  // offset is tested.
  std::array<int64_t, PointWalk8::kLanes> centers{};
};

}  // namespace

// Aligned to pairs of cache lines, and so a whole number of them: each worker's walker state is
// written on every step, and a line shared with a neighbouring worker's state would ping-pong
// between cores. Pairs, because the cores' prefetchers fetch lines two at a time.
struct alignas(128) Walker::State {
  static constexpr int kMaxLanes = 8;

  // One walk: its secret start scalar and how far it has gone.
  struct Lane {
    Scalar secret{};
    bool live = false;
    uint64_t steps = 0;
  };

  WalkerOptions options;
  SearchPath path = SearchPath::kPortable;
  bool mulx = false;
  void (*hash_pairs)(const SpkiMessage*, std::array<uint8_t, 32>*) = DoubleSha256PairsPortable;
  GeneratorMultiplier mul;
  PointWalk walk;
  std::unique_ptr<PointWalk8> walk8;  // eight walks at once, where the CPU has IFMA
  int lane_count = 1;
  std::array<Lane, kMaxLanes> lanes{};
  // Candidates are hashed kPairLanes at a time, a point and its mirror side by side; msgs[i]
  // holds the message of tags[i].
  std::array<SpkiMessage, kPairLanes> msgs;
  std::array<Tag, kPairLanes> tags{};
  std::array<std::array<uint8_t, 32>, kPairLanes> digests{};
  // On the ifma path, the candidates of two offsets of all eight walks, and those offsets.
  PairWords words;
  std::array<int64_t, 2> half_offsets{};
  SpkiMessage hit_msg;

  State(const WalkerOptions& o, GeneratorMultiplier m) : options(o), mul(std::move(m)) {}
  ~State() {
    for (Lane& lane : lanes) ScalarWipe(lane.secret);
  }

  // Wipes the lane's secret and draws a fresh one; its start point goes to start.
  Error Draw(Lane& lane, std::array<uint8_t, 65>& start) {
    ScalarWipe(lane.secret);
    lane.live = false;
    std::array<uint8_t, 32> raw;
    do {
      if (RAND_priv_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        OPENSSL_cleanse(raw.data(), raw.size());
        return ErrP256.Msg("the system's random source failed");
      }
      lane.secret = ScalarFromBytes(raw);
    } while (!ScalarIsValid(lane.secret));
    Error err = mul.Mul(raw, start);
    OPENSSL_cleanse(raw.data(), raw.size());
    if (err) return err;
    lane.live = true;
    lane.steps = 0;
    return Error();
  }

  // Restarts every walk that has ended or gone its full length.
  Error RestartLanes() {
    for (int l = 0; l < lane_count; l++) {
      Lane& lane = lanes[static_cast<size_t>(l)];
      if (lane.live && lane.steps < options.steps_per_secret) continue;
      std::array<uint8_t, 65> start;
      if (Error err = Draw(lane, start)) return err;
      if (walk8) {
        walk8->Start(l, PointFromBytes(start));
      } else {
        walk.Start(PointFromBytes(start));
      }
    }
    return Error();
  }

  // Whether the test fault flips a bit of the points of this sign, or skews their keys.
  bool FaultsPoint(bool negated) const {
    return options.fault_for_tests == (negated ? WalkerFault::kNegatedPoint : WalkerFault::kPoint);
  }
  bool FaultsKey(bool negated) const {
    return options.fault_for_tests ==
           (negated ? WalkerFault::kNegatedKeyOffset : WalkerFault::kKeyOffset);
  }
  void Fault(int slot) {
    Tag& tag = tags[static_cast<size_t>(slot)];
    if (FaultsPoint(tag.negated)) msgs[static_cast<size_t>(slot)].y()[31] ^= 1;
    if (FaultsKey(tag.negated)) tag.offset += 1;
  }
  // The same for the candidates of words, before they are hashed.
  void FaultWords() {
    for (int half = 0; half < 2; half++) {
      for (int lane = 0; lane < 16; lane++) {
        if (FaultsPoint(lane % 2 == 1)) words.y[half][7][lane] ^= 1;
      }
    }
  }

  Error MakeHit(int slot, int difficulty, Hit& hit) {
    return MakeHit(tags[static_cast<size_t>(slot)], msgs[static_cast<size_t>(slot)],
                   digests[static_cast<size_t>(slot)], difficulty, hit);
  }

  // The key of a hashed candidate, checked by OpenSSL against its point.
  Error MakeHit(const Tag& tag, const SpkiMessage& msg, const std::array<uint8_t, 32>& digest,
                int difficulty, Hit& hit) {
    Scalar d = ScalarAddSmall(lanes[static_cast<size_t>(tag.lane)].secret, tag.offset);
    if (tag.negated) {
      Scalar neg = ScalarNegate(d);
      ScalarWipe(d);
      d = neg;
      ScalarWipe(neg);
    }
    std::array<uint8_t, 32> raw;
    ScalarToBytes(d, raw);
    ScalarWipe(d);
    hit.key = PrivateScalar(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    std::array<uint8_t, 65> recomputed;
    if (Error err = mul.Mul(hit.key.bytes(), recomputed)) return err;
    auto point = msg.point();
    if (!std::equal(point.begin(), point.end(), recomputed.begin())) {
      return ErrP256.Msg("a walked point does not match its recomputed public key");
    }
    std::copy(point.begin(), point.end(), hit.public_point.begin());
    std::copy(digest.begin(), digest.end(), hit.id.begin());
    hit.id[31] = options.version;
    hit.difficulty = difficulty;
    hit.negated = tag.negated;
    return Error();
  }

  // Hands out a hit whose key MakeHit made, or ends the batch with the error it made instead.
  // The work so far is reported first, so that progress shown with the hit includes it. Keys of
  // one walk differ by small offsets, so whoever learns one could find the others among its
  // neighbours: a hit therefore ends its walk, and the rest of its batch is dropped.
  void HandOut(Batch& b, Lane& lane, Error made, Hit& hit) {
    if (made) {
      b.failure = made;
      b.ended = true;
      return;
    }
    if (b.on_progress) b.on_progress(b.count, b.best);
    b.count = 0;
    b.best = 0;
    Result<bool> answer = b.on_hit(hit);
    if (!answer) {
      b.failure = answer.error();
      b.ended = true;
    } else if (*answer) {
      b.done = true;
      b.ended = true;
    }
    lane.live = false;
  }

  // The 64-bit walk: one batch of points, whose candidates are hashed kPairLanes at a time.
  // False when the walk met a table point and visited nothing; it must start again elsewhere.
  bool WalkScalar(Batch& b) {
    if (path == SearchPath::kSha) return WalkSha(b);
    bool walked =
        walk.Next([&](int64_t offset, const Fe& x, const Fe& y) { Add(b, offset, x, y); });
    if (walked && b.filled > 0 && !b.ended) Flush(b, b.filled);
    return walked;
  }

  // The sha path: the walk hashes as it goes, and hands over the candidates that reach the
  // difficulty.
  bool WalkSha(Batch& b) {
    if (!lanes[0].live) return true;
    struct Found {
      State* s;
      Batch* b;
      ShaWalkCandidates c;
    } f{this, &b, {}};
    f.c.min_difficulty = options.min_difficulty;
    f.c.mulx = mulx;
    f.c.flip_y = static_cast<uint8_t>((FaultsPoint(false) ? 1 : 0) | (FaultsPoint(true) ? 2 : 0));
    f.c.arg = &f;
    f.c.found = [](void* arg, int64_t offset, bool negated, const SpkiMessage& msg,
                   const std::array<uint8_t, 32>& digest, int difficulty) {
      auto& f = *static_cast<Found*>(arg);
      f.b->count += f.c.count;
      f.b->best = std::max(f.b->best, f.c.best);
      f.c.count = 0;
      f.c.best = 0;
      Tag tag{offset, 0, negated};
      if (f.s->FaultsKey(negated)) tag.offset += 1;
      Hit hit;
      Error made = f.s->MakeHit(tag, msg, digest, difficulty, hit);
      f.s->HandOut(*f.b, f.s->lanes[0], made, hit);
      return !f.b->ended && f.s->lanes[0].live;
    };
    const bool walked = WalkBatchSha(walk, f.c);
    b.count += f.c.count;
    b.best = std::max(b.best, f.c.best);
    return walked;
  }

  // Both candidates of one point of the 64-bit walk, which is at offset; a full set of slots is
  // hashed at once.
  void Add(Batch& b, int64_t offset, const Fe& x, const Fe& y) {
    if (b.ended || !lanes[0].live) return;
    SpkiMessage& pos = msgs[static_cast<size_t>(b.filled)];
    SpkiMessage& neg = msgs[static_cast<size_t>(b.filled) + 1];
    FeToBytes(x, pos.x());
    std::copy(pos.x().begin(), pos.x().end(), neg.x().begin());
    FeToBytesWithNeg(y, pos.y(), neg.y());
    tags[static_cast<size_t>(b.filled)] = Tag{offset, 0, false};
    tags[static_cast<size_t>(b.filled) + 1] = Tag{offset, 0, true};
    b.filled += 2;
    if (b.filled == kPairLanes) {
      Flush(b, b.filled);
      b.filled = 0;
    }
  }

  // Hashes the first n slots (the others hold stale candidates, hashed and ignored) and hands
  // out the hits among them. Candidates of a walk that a hit has ended are dropped unexamined.
  void Flush(Batch& b, int n) {
    if (options.fault_for_tests != WalkerFault::kNone) {
      for (int slot = 0; slot < n; slot++) Fault(slot);
    }
    hash_pairs(msgs.data(), digests.data());
    for (int slot = 0; slot < n && !b.ended; slot++) {
      Lane& lane = lanes[static_cast<size_t>(tags[static_cast<size_t>(slot)].lane)];
      if (!lane.live) continue;
      const auto& digest = digests[static_cast<size_t>(slot)];
      b.count++;
      int difficulty = digest[30] != 0 ? 8 + std::countr_zero(digest[30]) : IdDifficulty(digest);
      b.best = std::max(b.best, difficulty);
      if (difficulty < options.min_difficulty) continue;
      Hit hit;
      Error made = MakeHit(slot, difficulty, hit);
      HandOut(b, lane, made, hit);
    }
  }

  // The ifma path: one batch of all eight walks, tested two offsets at a time as Emit fills
  // words, and the last offset alone.
  void WalkVector(Batch& b) {
    for (int l = 0; l < PointWalk8::kLanes; l++) {
      b.centers[static_cast<size_t>(l)] = walk8->center_offset(l);
    }
    uint8_t restart = walk8->Prepare();
    // Those lanes met a table point: their points are not valid; they start again elsewhere.
    for (int l = 0; l < PointWalk8::kLanes; l++) {
      if ((restart >> l) & 1) lanes[static_cast<size_t>(l)].live = false;
    }
    struct Emitted {
      State* s;
      Batch* b;
    } emitted{this, &b};
    walk8->Emit(
        words,
        [](void* arg, int64_t offset, int half) {
          auto* e = static_cast<Emitted*>(arg);
          e->s->half_offsets[static_cast<size_t>(half)] = offset;
          if (half == 1) e->s->TestWords(*e->b, 2);
        },
        &emitted);
    // The batch's last offset fills half 0 alone.
    TestWords(b, 1);
  }

  // Both candidates of every live walk, as bits of the candidates of one half of words.
  uint32_t LivePairs() const {
    uint32_t pairs = 0;
    for (int l = 0; l < PointWalk8::kLanes; l++) {
      if (lanes[static_cast<size_t>(l)].live) pairs |= 3u << (2 * l);
    }
    return pairs;
  }

  // On the ifma path: tests the candidates of the first `halves` halves of words, and hands out
  // the hits among them. Candidates of a walk that a hit has ended are dropped unexamined.
  void TestWords(Batch& b, int halves) {
    if (b.ended) return;
    const int min_difficulty = options.min_difficulty;
    const int zeros = std::clamp(min_difficulty - 8, 0, 24);
    uint32_t valid = LivePairs() * (halves == 2 ? 0x10001u : 1u);
    if (options.fault_for_tests != WalkerFault::kNone) FaultWords();
    uint32_t lowest[2];
    const uint32_t flagged = TestPairWordsAvx512(words, valid, zeros, lowest);
    for (int half = 0; half < halves && !b.ended; half++) {
      const uint32_t in_half = half == 0 ? valid & 0xffff : LivePairs();
      // Candidates are examined in lane order; those up to a hit are counted before it.
      uint32_t uncounted = in_half;
      for (uint32_t bits = (flagged >> (16 * half)) & in_half; bits != 0 && !b.ended;
           bits &= bits - 1) {
        const int lane = std::countr_zero(bits);
        Lane& walk = lanes[static_cast<size_t>(lane / 2)];
        if (!walk.live) continue;
        const uint32_t upto = uncounted & ((2u << lane) - 1);
        b.count += static_cast<uint64_t>(std::popcount(upto));
        uncounted &= ~upto;
        MessageOfPairWords(words, 16 * half + lane, hit_msg);
        std::array<uint8_t, 32> digest;
        DoubleSha256(hit_msg, digest);
        const int difficulty = IdDifficulty(digest);
        b.best = std::max(b.best, difficulty);
        if (difficulty < min_difficulty) continue;
        const bool negated = lane % 2 == 1;
        Tag tag{b.centers[static_cast<size_t>(lane / 2)] + half_offsets[static_cast<size_t>(half)],
                lane / 2, negated};
        if (FaultsKey(negated)) tag.offset += 1;
        Hit hit;
        Error made = MakeHit(tag, hit_msg, digest, difficulty, hit);
        HandOut(b, walk, made, hit);
        uncounted &= ~(3u << (lane & ~1));
      }
      if (uncounted != 0 && !b.ended) {
        b.count += static_cast<uint64_t>(std::popcount(uncounted));
        b.best = std::max(b.best, 8 + std::countr_zero(lowest[half]));
      }
    }
  }
};

Result<std::unique_ptr<Walker>> Walker::New(const WalkerOptions& options) {
  if (Error err = PointWalk::Init()) return Fail(err);
  auto mul = GeneratorMultiplier::New();
  if (!mul) return Fail(mul.error());
  SearchPath path;
  if (options.path) {
    path = *options.path;
    if (!SearchPathAvailable(path)) {
      return Fail(ErrP256.New("this CPU cannot run the %s search path", SearchPathName(path)));
    }
  } else {
    auto chosen = ChosenSearchPath();
    if (!chosen) return Fail(chosen.error());
    path = *chosen;
  }
  auto s = std::unique_ptr<State>(new State(options, std::move(*mul)));
  s->path = path;
  if (options.mulx.value_or(HasMulx()) && !HasMulx()) {
    return Fail(ErrP256.New("this CPU has no mulx and adx for the field arithmetic"));
  }
  s->mulx = options.mulx.value_or(HasMulx());
  s->hash_pairs = SpkiHasherFor(path).pairs;
  if (path == SearchPath::kIfma) {
    if (Error err = PointWalk8::Init()) return Fail(err);
    s->walk8 = PointWalk8::New();
    s->lane_count = PointWalk8::kLanes;
  }
  // Offsets along a walk stay far inside int64_t.
  s->options.steps_per_secret =
      std::clamp<uint64_t>(options.steps_per_secret, 1, uint64_t{1} << 40);
  return std::unique_ptr<Walker>(new Walker(std::move(s)));
}

Walker::Walker(std::unique_ptr<State> s) : s_(std::move(s)) {}
Walker::~Walker() = default;

SearchPath Walker::path() const { return s_->path; }
bool Walker::vector() const { return s_->lane_count > 1; }

Error Walker::Run(const Context& ctx, const HitCallback& on_hit,
                  const ProgressCallback& on_progress) {
  // Shared with the callback, which the context may still run after this call has returned.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  uint64_t token = ctx.OnDone([stop] { stop->store(true, std::memory_order_relaxed); });
  struct Unregister {
    const Context& ctx;
    uint64_t token;
    ~Unregister() { ctx.RemoveCallback(token); }
  } unregister{ctx, token};

  State& s = *s_;
  while (true) {
    if (stop->load(std::memory_order_relaxed)) return ctx.Err();
    if (Error err = s.RestartLanes()) return err;
    Batch batch{on_hit, on_progress};
    if (s.walk8) {
      s.WalkVector(batch);
    } else if (!s.WalkScalar(batch)) {
      s.lanes[0].live = false;
      continue;
    }
    for (int l = 0; l < s.lane_count; l++) {
      s.lanes[static_cast<size_t>(l)].steps += PointWalk::kBatch;
    }
    if (on_progress && batch.count > 0) on_progress(batch.count, batch.best);
    if (batch.failure) return batch.failure;
    if (batch.done) return Error();
  }
}

}  // namespace moxel::crypto::p256
