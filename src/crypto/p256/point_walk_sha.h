// The sha search path's batch: one batch of a PointWalk with both candidates of every point
// hashed with the SHA extensions as it goes.
//
// The rounds of SHA-256 are one long dependency chain on the vector units and leave the integer
// multiplier idle, while the walk's field arithmetic is nearly all integer multiplication. So the
// points come in the pairs C + iG, C - iG that share an inverse, and the four messages of each
// pair are hashed while the next pair is computed, one compression beside each field operation,
// for the core to run both at once.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/p256/point_walk.h"
#include "crypto/p256/spki_hash.h"

namespace moxel::crypto::p256 {

struct ShaWalkCandidates {
  int min_difficulty = 0;
  // The multiplications with mulx (FeMulMulx, which needs HasMulx()) or in plain C++.
  bool mulx = false;
  // For tests: flips the last bit of y in the message before it is hashed; bit 0 for the
  // candidates (x, y), bit 1 for their mirrors (x, -y).
  uint8_t flip_y = 0;
  // Called for each candidate whose difficulty reaches min_difficulty, after count and best
  // include it; false ends the batch there (nothing further is counted or reported).
  bool (*found)(void* arg, int64_t offset, bool negated, const SpkiMessage& msg,
                const std::array<uint8_t, 32>& digest, int difficulty) = nullptr;
  void* arg = nullptr;
  // Candidates hashed, and the highest difficulty among them; the caller may take and reset
  // both in found.
  uint64_t count = 0;
  int best = 0;
};

// Hashes every candidate of walk's next batch: true when the batch was walked (the center moves
// on unless found ended it), false when the walk met a table point and must restart elsewhere,
// nothing hashed. Needs HasShaExtensions().
bool WalkBatchSha(PointWalk& walk, ShaWalkCandidates& c);

}  // namespace moxel::crypto::p256
