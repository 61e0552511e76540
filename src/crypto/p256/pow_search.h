// The proof-of-work search: one worker (Walker) of the search for P-256 keys whose node ID shows
// enough trailing zero bits. This file and pow_search.cpp hold the worker's loop; its parts live
// beside it: the walk along the curve in point_walk.h (one walk in 64-bit limbs) and
// point_walk8.h (eight walks in AVX-512 IFMA registers, on field_ifma.h), the hash of each
// candidate's public key in spki_hash.h, and the choice of path (which walk and which hash this
// CPU runs, or MOXEL_SEARCH_PATH names) in search_path.h.
//
// A walker draws secret scalars k from the system's CSPRNG (uniform in [1, n-1]), computes each
// kG once with OpenSSL, and walks the points (k + j)G with batched affine additions. Every walked
// point P = (x, y) gives two candidates: P itself, with key k + j, and -P = (x, -y), with key
// n - (k + j); both are uniformly random keys, and the SubjectPublicKeyInfo of each is hashed.
// Every candidate whose node ID reaches the walker's minimum difficulty has its private key
// recomputed by OpenSSL into a public point that must equal the walked one before it is handed
// out, so an arithmetic fault never yields a wrong key; a mismatch ends the run with an error.
// After steps_per_secret steps of a walk, and after every hit, the walker wipes that walk's k and
// draws a new one, so that no two keys handed out are related by a small offset; scalars are
// never shared between walkers, reused or printed.
//
// On the ifma path (search_path.h) a walker runs eight walks side by side, one per lane of the
// vector registers; on the others one walk with 64-bit limbs. A Walker belongs to one thread; run
// one per worker. Attempts are counted locally and reported once per batch, so workers share no
// cache line per attempt.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "crypto/p256/search_path.h"

namespace moxel::crypto::p256 {

// A private P-256 scalar, 32 big-endian bytes, wiped when destroyed. Move-only.
class PrivateScalar {
 public:
  PrivateScalar() { bytes_.fill(0); }
  explicit PrivateScalar(std::span<const uint8_t, 32> b);
  PrivateScalar(const PrivateScalar&) = delete;
  PrivateScalar& operator=(const PrivateScalar&) = delete;
  PrivateScalar(PrivateScalar&& o) noexcept;
  PrivateScalar& operator=(PrivateScalar&& o) noexcept;
  ~PrivateScalar();

  std::span<const uint8_t, 32> bytes() const { return bytes_; }

 private:
  std::array<uint8_t, 32> bytes_;
};

// A key found by the search.
struct Hit {
  PrivateScalar key;
  std::array<uint8_t, 65> public_point;  // uncompressed: 04 || X || Y
  std::array<uint8_t, 32> id;            // node ID: digest bytes 0-30, then the version byte
  int difficulty = 0;                    // trailing zero bits of id, byte 31 counting as eight
  bool negated = false;                  // the walked point's mirror -P, key n - (k + j)
};

// Faults a test can make the walker commit, to show that the OpenSSL check catches them: the
// key of every candidate of the chosen sign is off by one step, or every walked point of that
// sign has a bit flipped before it is hashed.
enum class WalkerFault { kNone, kKeyOffset, kNegatedKeyOffset, kPoint, kNegatedPoint };

struct WalkerOptions {
  uint8_t version = 0;     // byte 31 of the node IDs
  int min_difficulty = 0;  // candidates reaching it become hits
  uint64_t steps_per_secret = uint64_t{1} << 24;
  // The arithmetic and hashing to run; empty: ChosenSearchPath(). A path the CPU lacks is refused.
  std::optional<SearchPath> path = std::nullopt;
  WalkerFault fault_for_tests = WalkerFault::kNone;
  // On the sha path, the field multiplications with mulx and adx (true) or in plain C++ (false);
  // empty: mulx where the CPU has it. True on a CPU without it is refused.
  std::optional<bool> mulx = std::nullopt;
};

// Called for each hit; answers "done" (true ends the run) or an error (ends it with that error).
using HitCallback = std::function<Result<bool>(Hit& hit)>;
// Called after each batch, and before each hit, with the number of candidates hashed since the
// previous call (never 0) and the highest difficulty among them. May be empty.
using ProgressCallback = std::function<void(uint64_t attempts, int best_difficulty)>;

// The difficulty of a node ID: 8 for the version byte plus the trailing zero bits of bytes 0-30
// read as one big-endian number; 256 when those bytes are all zero.
int IdDifficulty(std::span<const uint8_t, 32> id);

class Walker {
 public:
  static Result<std::unique_ptr<Walker>> New(const WalkerOptions& options);
  ~Walker();
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The path this walker runs, and whether that is eight walks in AVX-512 IFMA registers.
  SearchPath path() const;
  bool vector() const;

  // Searches until a hit callback answers done (ok), it fails (its error), the context is done
  // (the context's error, noticed within one batch) or OpenSSL fails (ErrP256).
  Error Run(const Context& ctx, const HitCallback& on_hit,
            const ProgressCallback& on_progress = {});

 private:
  struct State;
  explicit Walker(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace moxel::crypto::p256
