// PointWalk: consecutive multiples of the generator, in affine form, in batches.
//
// Started at a point C = cG, each Next() yields the kBatch points (c + o)G for o in
// [-kHalf, kHalf] around the current center, then moves the center kBatch steps on, so that
// consecutive batches cover consecutive offsets. A batch costs one field inversion in all
// (Montgomery's trick over the differences of x coordinates, each shared by C + iG and C - iG)
// plus about four multiplications per point. When the walk meets a point with the x coordinate
// of a table point (C = ±iG, which a random start reaches with negligible probability, and the
// point at infinity), Next() returns false without visiting anything and the walk must be
// restarted. A PointWalk belongs to one thread; the shared table of multiples of G is built once,
// thread-safely, on first use.
#pragma once

#include <array>
#include <cstdint>

#include "base/error.h"
#include "crypto/p256/field.h"

namespace moxel::crypto::p256 {

struct ShaWalk;

struct AffinePoint {
  Fe x, y;  // Montgomery form
};

class PointWalk {
 public:
  static constexpr int kHalf = 512;
  static constexpr int kBatch = 2 * kHalf + 1;

  // Builds the shared table (iG for i in [1, kHalf], and kBatch * G) unless it exists.
  static Error Init();

  // Centers the walk at p, offset 0. Init() must have succeeded.
  void Start(const AffinePoint& p);
  // The offset of the current center from the start point.
  int64_t center_offset() const { return center_offset_; }

  // Calls visit(offset, x, y) for each point of the batch around the center, offset relative to
  // the start point, then advances the center. False (nothing visited) when the walk must be
  // restarted.
  template <typename Visit>
  bool Next(Visit&& visit);

 private:
  friend class PointWalk8;
  friend struct ShaWalk;
  struct Table {
    std::array<AffinePoint, kHalf> multiples;  // multiples[i] = (i + 1)G
    AffinePoint step;                          // kBatch * G
  };
  static const Table* table_;

  AffinePoint center_{};
  int64_t center_offset_ = 0;
  std::array<Fe, kHalf + 1> inverses_{};
};

template <typename Visit>
bool PointWalk::Next(Visit&& visit) {
  const Table& t = *table_;
  const Fe& cx = center_.x;
  const Fe& cy = center_.y;
  // Prefix products of the differences tx - cx, the step's last.
  Fe acc = FeSub(t.multiples[0].x, cx);
  inverses_[0] = acc;
  for (int i = 1; i < kHalf; i++) {
    acc = FeMul(acc, FeSub(t.multiples[i].x, cx));
    inverses_[i] = acc;
  }
  acc = FeMul(acc, FeSub(t.step.x, cx));
  inverses_[kHalf] = acc;
  if (FeIsZero(acc)) return false;
  Fe inv = FeInv(acc);
  inverses_[kHalf] = FeMul(inv, inverses_[kHalf - 1]);
  inv = FeMul(inv, FeSub(t.step.x, cx));
  for (int i = kHalf - 1; i > 0; i--) {
    inverses_[i] = FeMul(inv, inverses_[i - 1]);
    inv = FeMul(inv, FeSub(t.multiples[i].x, cx));
  }
  inverses_[0] = inv;

  visit(center_offset_, cx, cy);
  for (int i = 0; i < kHalf; i++) {
    const AffinePoint& q = t.multiples[i];
    const Fe& d = inverses_[i];
    Fe sum_x = FeAdd(cx, q.x);
    // C + Q
    Fe l = FeMul(FeSub(q.y, cy), d);
    Fe x = FeSub(FeSqr(l), sum_x);
    Fe y = FeSub(FeMul(l, FeSub(cx, x)), cy);
    visit(center_offset_ + i + 1, x, y);
    // C - Q: the same difference of x, the negated y.
    l = FeMul(FeNeg(FeAdd(q.y, cy)), d);
    x = FeSub(FeSqr(l), sum_x);
    y = FeSub(FeMul(l, FeSub(cx, x)), cy);
    visit(center_offset_ - i - 1, x, y);
  }
  // The next center: C + step.
  Fe l = FeMul(FeSub(t.step.y, cy), inverses_[kHalf]);
  Fe x = FeSub(FeSqr(l), FeAdd(cx, t.step.x));
  Fe y = FeSub(FeMul(l, FeSub(cx, x)), cy);
  center_ = AffinePoint{x, y};
  center_offset_ += kBatch;
  return true;
}

}  // namespace moxel::crypto::p256
