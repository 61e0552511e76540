#include "crypto/p256/walker.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "crypto/p256/openssl_ec.h"
#include "crypto/p256/point_walk.h"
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

// Aligned to pairs of cache lines, and so a whole number of them: each worker's walker state is
// written on every step, and a line shared with a neighbouring worker's state would ping-pong
// between cores. Pairs, because the cores' prefetchers fetch lines two at a time.
struct alignas(128) Walker::State {
  WalkerOptions options;
  GeneratorMultiplier mul;
  PointWalk walk;
  // Candidates are hashed kHashLanes at a time; lane l holds the message and walk offset of one.
  std::array<SpkiMessage, kHashLanes> msgs;
  std::array<int64_t, kHashLanes> offsets{};
  std::array<std::array<uint8_t, 32>, kHashLanes> digests{};
  Scalar secret{};
  bool has_secret = false;
  uint64_t steps = 0;

  State(const WalkerOptions& o, GeneratorMultiplier m) : options(o), mul(std::move(m)) {}
  ~State() { ScalarWipe(secret); }

  // Wipes the current secret and starts a walk at a fresh one.
  Error Restart() {
    ScalarWipe(secret);
    has_secret = false;
    std::array<uint8_t, 32> raw;
    do {
      if (RAND_priv_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        OPENSSL_cleanse(raw.data(), raw.size());
        return ErrP256.Msg("the system's random source failed");
      }
      secret = ScalarFromBytes(raw);
    } while (!ScalarIsValid(secret));
    std::array<uint8_t, 65> start;
    Error err = mul.Mul(raw, start);
    OPENSSL_cleanse(raw.data(), raw.size());
    if (err) return err;
    walk.Start(PointFromBytes(start));
    has_secret = true;
    steps = 0;
    return Error();
  }

  // The key of the candidate at offset from the start, checked by OpenSSL against the point.
  Error MakeHit(int lane, int difficulty, Hit& hit) {
    int64_t offset = offsets[lane];
    Scalar d = ScalarAddSmall(secret, offset);
    std::array<uint8_t, 32> raw;
    ScalarToBytes(d, raw);
    ScalarWipe(d);
    hit.key = PrivateScalar(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    std::array<uint8_t, 65> recomputed;
    if (Error err = mul.Mul(hit.key.bytes(), recomputed)) return err;
    auto point = msgs[lane].point();
    const auto& digest = digests[lane];
    if (!std::equal(point.begin(), point.end(), recomputed.begin())) {
      return ErrP256.Msg("a walked point does not match its recomputed public key");
    }
    std::copy(point.begin(), point.end(), hit.public_point.begin());
    std::copy(digest.begin(), digest.end(), hit.id.begin());
    hit.id[31] = options.version;
    hit.difficulty = difficulty;
    return Error();
  }
};

Result<std::unique_ptr<Walker>> Walker::New(const WalkerOptions& options) {
  if (Error err = PointWalk::Init()) return Fail(err);
  auto mul = GeneratorMultiplier::New();
  if (!mul) return Fail(mul.error());
  auto s = std::unique_ptr<State>(new State(options, std::move(*mul)));
  // Offsets along a walk stay far inside int64_t.
  s->options.steps_per_secret =
      std::clamp<uint64_t>(options.steps_per_secret, 1, uint64_t{1} << 40);
  return std::unique_ptr<Walker>(new Walker(std::move(s)));
}

Walker::Walker(std::unique_ptr<State> s) : s_(std::move(s)) {}
Walker::~Walker() = default;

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
  const int min_difficulty = s.options.min_difficulty;
  while (true) {
    if (stop->load(std::memory_order_relaxed)) return ctx.Err();
    if (!s.has_secret || s.steps >= s.options.steps_per_secret) {
      if (Error err = s.Restart()) return err;
    }
    uint64_t count = 0;
    int best = 0;
    bool done = false;
    bool ended = false;
    Error failure;
    int filled = 0;
    // Hashes the first n lanes (the others hold stale candidates, hashed and ignored) and hands
    // out the hits among them.
    auto flush = [&](int n) {
      DoubleSha256Lanes(s.msgs.data(), s.digests.data());
      for (int lane = 0; lane < n && !ended; lane++) {
        const auto& digest = s.digests[lane];
        count++;
        int difficulty = digest[30] != 0 ? 8 + std::countr_zero(digest[30]) : IdDifficulty(digest);
        best = std::max(best, difficulty);
        if (difficulty < min_difficulty) continue;
        Hit hit;
        if (Error err = s.MakeHit(lane, difficulty, hit)) {
          failure = err;
          ended = true;
          break;
        }
        // Report the work so far first, so that progress shown with the hit includes it.
        if (on_progress) on_progress(count, best);
        count = 0;
        best = 0;
        Result<bool> answer = on_hit(hit);
        if (!answer) {
          failure = answer.error();
        } else {
          done = *answer;
        }
        // Keys of one walk differ by small offsets, so whoever learns one could find the others
        // among its neighbours. A hit therefore ends its walk; the rest of the batch is dropped.
        s.has_secret = false;
        ended = true;
      }
    };
    bool walked = s.walk.Next([&](int64_t offset, const Fe& x, const Fe& y) {
      if (ended) return;
      FeToBytes(x, s.msgs[filled].x());
      FeToBytes(y, s.msgs[filled].y());
      s.offsets[filled] = offset;
      if (++filled == kHashLanes) {
        flush(filled);
        filled = 0;
      }
    });
    if (walked && filled > 0 && !ended) flush(filled);
    if (!walked) {
      // The walk met a table point; nothing was visited. Start again elsewhere.
      s.has_secret = false;
      continue;
    }
    s.steps += PointWalk::kBatch;
    if (on_progress && count > 0) on_progress(count, best);
    if (failure) return failure;
    if (done) return Error();
  }
}

}  // namespace moxel::crypto::p256
