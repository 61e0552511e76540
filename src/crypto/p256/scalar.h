// Scalars of P-256: integers modulo the group order n.
//
// The search needs only a few operations on scalars: read and write them as 32 big-endian bytes,
// check the range [1, n-1] of a random draw, add a small signed offset (the position of a candidate
// on its walk) and negate (the key of the point with the opposite y). A Scalar may hold a private
// key; callers wipe it with ScalarWipe when done. All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <span>

namespace moxel::crypto::p256 {

struct Scalar {
  uint64_t v[4];  // least significant limb first
};

// The 32 big-endian bytes as a scalar, without reduction.
Scalar ScalarFromBytes(std::span<const uint8_t, 32> in);
void ScalarToBytes(const Scalar& s, std::span<uint8_t, 32> out);
// Whether 1 <= s <= n-1.
bool ScalarIsValid(const Scalar& s);
// (s + offset) mod n for s < n; the result may be 0.
Scalar ScalarAddSmall(const Scalar& s, int64_t offset);
// (n - s) mod n for s < n: the key of the negated point.
Scalar ScalarNegate(const Scalar& s);
// Overwrites s so that no copy of a secret stays in memory.
void ScalarWipe(Scalar& s);

}  // namespace moxel::crypto::p256
