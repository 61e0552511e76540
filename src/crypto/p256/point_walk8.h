// PointWalk8: eight walks over consecutive multiples of G side by side, one per lane of AVX-512
// IFMA registers.
//
// Each lane walks as a PointWalk does (the same table of multiples of G, the same batches of
// kBatch points around a center that then moves kBatch steps on), from a start point of its own,
// so eight independent walks share each vector instruction. A batch is made in two calls:
// Prepare() inverts the lanes' differences of x coordinates, all at once, and names the lanes
// whose batch meets a table point (those must be started again before the next batch; their
// points are garbage); Emit() then hands out the points one offset at a time, for all eight lanes
// together, written straight from the vector registers as the 32-bit words the hash reads.
//
// Usable only where HasIfma() is true. A PointWalk8 belongs to one thread; the shared table is
// built once, thread-safely, by Init().
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "crypto/p256/point_walk.h"
#include "crypto/p256/spki_hash.h"

namespace moxel::crypto::p256 {

class alignas(128) PointWalk8 {
 public:
  static constexpr int kLanes = 8;
  static constexpr int kHalf = PointWalk::kHalf;
  static constexpr int kBatch = PointWalk::kBatch;

  // Builds the shared table in this walk's form, after PointWalk::Init(), unless it exists.
  static Error Init();
  // A walk with every lane unstarted. Init() must have succeeded.
  static std::unique_ptr<PointWalk8> New();

  // Centers lane's walk at p, offset 0.
  void Start(int lane, const AffinePoint& p);
  // The offset of lane's current center from its start point.
  int64_t center_offset(int lane) const { return center_offset_[lane]; }

  // The first half of a batch; returns the lanes (bit l for lane l) that must be restarted.
  uint8_t Prepare();
  // The second half: for each offset of the batch relative to the centers (0, then 1, -1, 2, -2,
  // ... up to kHalf), writes the eight lanes' points into one half of words, half 0 and half 1
  // in turn, and calls emit(arg, offset, half); then moves every center kBatch on. Lane l's
  // point is pair 8 * half + l of words, with p - y as its mirror's y.
  using EmitFn = void (*)(void* arg, int64_t offset, int half);
  void Emit(PairWords& words, EmitFn emit, void* arg);

  static void* operator new(size_t size);
  static void operator delete(void* p);

 private:
  PointWalk8() = default;

  // Centers, [limb][lane] in the 52-bit Montgomery form of field_ifma.h, each below 2p.
  uint64_t cx_[5][8] = {};
  uint64_t cy_[5][8] = {};
  int64_t center_offset_[8] = {};
  // The inverses of the differences of x coordinates, the step's last: [index][limb][lane].
  uint64_t inverses_[kHalf + 1][5][8];
};

}  // namespace moxel::crypto::p256
