// PointWalk8: eight walks over consecutive multiples of G side by side, one per lane of AVX-512
// IFMA registers.
//
// Each lane walks as a PointWalk does (the same table of multiples of G, the same batches of
// kBatch points around a center that then moves kBatch steps on), from a start point of its own,
// so eight independent walks share each vector instruction. A batch is made in two calls:
// Prepare() inverts the lanes' differences of x coordinates, all at once, and names the lanes
// whose batch meets a table point (those must be started again before the next batch; their
// points are garbage); Emit() then hands out the points one offset at a time, for all eight lanes
// together, in their plain big-endian form ready to be hashed.
//
// Usable only where HasIfma() is true. A PointWalk8 belongs to one thread; the shared table is
// built once, thread-safely, by Init().
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "crypto/p256/point_walk.h"

namespace moxel::crypto::p256 {

// One offset of all eight walks: coordinates as four 8-byte big-endian chunks, [chunk][lane], so
// chunk k holds bytes 8k to 8k + 7 of a lane's 32-byte coordinate. neg_y is p - y.
struct alignas(64) Points8 {
  uint64_t x[4][8];
  uint64_t y[4][8];
  uint64_t neg_y[4][8];
};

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
  // The second half: calls emit(arg, offset, points) for each offset of the batch relative to
  // the centers (0, then 1, -1, 2, -2, ... up to kHalf), then moves every center kBatch on.
  using EmitFn = void (*)(void* arg, int64_t offset, const Points8& points);
  void Emit(EmitFn emit, void* arg);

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
