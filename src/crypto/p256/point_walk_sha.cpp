#include "crypto/p256/point_walk_sha.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "crypto/p256/pow_search.h"

#if defined(__x86_64__)
#include "crypto/p256/spki_hash_sha.h"
#endif

namespace moxel::crypto::p256 {

#if defined(__x86_64__)

namespace {

using spki_internal::ShaExtDoubleHash;

// The messages of one pair of points: C + Q, its mirror, C - Q, its mirror. valid has a bit for
// each message that holds a candidate.
struct PairMessages {
  std::array<SpkiMessage, 4> msgs;
  std::array<int64_t, 2> offsets{};
  unsigned valid = 0;
};

// A point's x, or its y, into the messages of its two candidates: (x, y) and (x, -y).
inline void PutX(const Fe& x, SpkiMessage& pos, SpkiMessage& neg) {
  FeToBytes(x, pos.x());
  std::memcpy(neg.x().data(), pos.x().data(), 32);
}
inline void PutY(const Fe& y, SpkiMessage& pos, SpkiMessage& neg, uint8_t flip_y) {
  FeToBytesWithNeg(y, pos.y(), neg.y());
  pos.y()[31] ^= flip_y & 1;
  neg.y()[31] ^= flip_y >> 1;
}

// The difficulty of a digest whose last word is last.
inline int Difficulty(uint32_t last, const std::array<uint8_t, 32>& digest) {
  const uint32_t low = last >> 8;  // bytes 28 to 30
  return low != 0 ? 8 + std::countr_zero(low) : IdDifficulty(digest);
}

// Examines the hashed messages of m; false when found ended the batch.
inline bool Examine(const PairMessages& m, const std::array<std::array<uint8_t, 32>, 4>& digests,
                    const std::array<uint32_t, 4>& last, ShaWalkCandidates& c) {
  for (int j = 0; j < 4; j++) {
    if (((m.valid >> j) & 1) == 0) continue;
    const auto& digest = digests[static_cast<size_t>(j)];
    const int difficulty = Difficulty(last[static_cast<size_t>(j)], digest);
    c.count++;
    c.best = std::max(c.best, difficulty);
    if (difficulty >= c.min_difficulty &&
        !c.found(c.arg, m.offsets[static_cast<size_t>(j / 2)], (j & 1) != 0,
                 m.msgs[static_cast<size_t>(j)], digest, difficulty)) {
      return false;
    }
  }
  return true;
}

// Hashes the messages of m without overlap, for the batch's ends.
MOXEL_SHA_TARGET bool HashAlone(const PairMessages& m, ShaWalkCandidates& c) {
  std::array<std::array<uint8_t, 32>, 4> digests;
  std::array<uint32_t, 4> last{};
  for (int j = 0; j < 4; j++) {
    if (((m.valid >> j) & 1) == 0) continue;
    ShaExtDoubleHash h;
    h.First(m.msgs[static_cast<size_t>(j)]);
    h.Second(m.msgs[static_cast<size_t>(j)]);
    last[static_cast<size_t>(j)] = h.Final(digests[static_cast<size_t>(j)].data());
  }
  return Examine(m, digests, last, c);
}

}  // namespace

// WalkBatchSha, which the walk lets see its state.
struct ShaWalk {
  // The batch with the multiplications of F.
  template <typename F>
  MOXEL_SHA_TARGET static bool Batch(PointWalk& walk, ShaWalkCandidates& c);
};

// Flattened: left to itself the compiler keeps some field operations and compressions as calls
// in a function this large, and a call in the middle of a compression's chain or between the
// pieces that should overlap costs more than the overlap gains.
template <typename F>
[[gnu::flatten]] MOXEL_SHA_TARGET bool ShaWalk::Batch(PointWalk& walk, ShaWalkCandidates& c) {
  constexpr int kHalf = PointWalk::kHalf;
  const PointWalk::Table& t = *PointWalk::table_;
  const Fe cx = walk.center_.x;
  const Fe cy = walk.center_.y;
  const int64_t center = walk.center_offset_;

  // prefix[i]: the product of the first i differences tx - cx (prefix[0] = 1), so that every
  // step of the backward sweep below is the same straight-line code.
  std::array<Fe, kHalf + 1> prefix;
  prefix[0] = FeOne();
  Fe acc = FeSub(t.multiples[0].x, cx);
  prefix[1] = acc;
  for (int i = 1; i < kHalf; i++) {
    acc = F::Mul(acc, FeSub(t.multiples[static_cast<size_t>(i)].x, cx));
    prefix[static_cast<size_t>(i) + 1] = acc;
  }
  const Fe step_dx = FeSub(t.step.x, cx);
  acc = F::Mul(acc, step_dx);
  if (FeIsZero(acc)) return false;
  Fe inv = FeInvWith<F>(acc);
  const Fe step_d = F::Mul(inv, prefix[kHalf]);
  inv = F::Mul(inv, step_dx);  // 1 / prefix[kHalf]

  // Two sets of messages: the pair being computed fills one while the other, the pair before,
  // is hashed. The center's two candidates go first, in the place of a previous pair.
  // The loop's first pair fills sets[1], and its last sets[0].
  static_assert(kHalf % 2 == 0);
  std::array<PairMessages, 2> sets;
  sets[0].offsets[0] = center;
  sets[0].valid = 3;
  PutX(cx, sets[0].msgs[0], sets[0].msgs[1]);
  PutY(cy, sets[0].msgs[0], sets[0].msgs[1], c.flip_y);

  std::array<std::array<uint8_t, 32>, 4> digests;
  std::array<uint32_t, 4> last;
  for (int i = kHalf - 1; i >= 0; i--) {
    PairMessages& cur = sets[static_cast<size_t>(i & 1)];
    const PairMessages& prev = sets[static_cast<size_t>((i & 1) ^ 1)];
    const AffinePoint& q = t.multiples[static_cast<size_t>(i)];
    cur.offsets = {center + i + 1, center - i - 1};
    cur.valid = 15;
    const Fe sum_x = FeAdd(cx, q.x);
    ShaExtDoubleHash h;

    // One field operation after each compression; the sweep's two products first, then the
    // point C + Q and the point C - Q, which has the same difference of x and the negated y.
    h.First(prev.msgs[0]);
    const Fe d = F::Mul(inv, prefix[static_cast<size_t>(i)]);
    h.Second(prev.msgs[0]);
    inv = F::Mul(inv, FeSub(q.x, cx));
    last[0] = h.Final(digests[0].data());
    Fe l = F::Mul(FeSub(q.y, cy), d);
    h.First(prev.msgs[1]);
    Fe x = FeSub(F::Sqr(l), sum_x);
    h.Second(prev.msgs[1]);
    Fe y = FeSub(F::Mul(l, FeSub(cx, x)), cy);
    last[1] = h.Final(digests[1].data());
    PutX(x, cur.msgs[0], cur.msgs[1]);
    h.First(prev.msgs[2]);
    PutY(y, cur.msgs[0], cur.msgs[1], c.flip_y);
    h.Second(prev.msgs[2]);
    l = F::Mul(FeNeg(FeAdd(q.y, cy)), d);
    last[2] = h.Final(digests[2].data());
    x = FeSub(F::Sqr(l), sum_x);
    h.First(prev.msgs[3]);
    y = FeSub(F::Mul(l, FeSub(cx, x)), cy);
    h.Second(prev.msgs[3]);
    PutX(x, cur.msgs[2], cur.msgs[3]);
    last[3] = h.Final(digests[3].data());
    PutY(y, cur.msgs[2], cur.msgs[3], c.flip_y);

    if (!Examine(prev, digests, last, c)) return true;
  }
  if (!HashAlone(sets[0], c)) return true;

  // The next center: C + step.
  const Fe l = F::Mul(FeSub(t.step.y, cy), step_d);
  const Fe x = FeSub(F::Sqr(l), FeAdd(cx, t.step.x));
  const Fe y = FeSub(F::Mul(l, FeSub(cx, x)), cy);
  walk.center_ = AffinePoint{x, y};
  walk.center_offset_ += PointWalk::kBatch;
  return true;
}

MOXEL_SHA_TARGET bool WalkBatchSha(PointWalk& walk, ShaWalkCandidates& c) {
  return c.mulx ? ShaWalk::Batch<FieldMulx>(walk, c) : ShaWalk::Batch<FieldPortable>(walk, c);
}

#else

bool WalkBatchSha(PointWalk&, ShaWalkCandidates&) { return false; }

#endif

}  // namespace moxel::crypto::p256
