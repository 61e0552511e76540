// The one place that chooses among the hash's implementations: the CPU's features, read once,
// and which implementation each search path and each plain entry point calls.
#include "crypto/p256/spki_hash.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace moxel::crypto::p256 {
namespace {

// Sixteen messages one at a time, for the paths without AVX-512.
template <void (*One)(const SpkiMessage&, std::span<uint8_t, 32>)>
void LanesOneAtATime(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  for (int l = 0; l < kHashLanes; l++) One(msgs[l], out[l]);
}

const SpkiHasher& Fastest() {
  static const SpkiHasher& fastest = SpkiHasherFor(AvailableSearchPaths().front());
  return fastest;
}

}  // namespace

SpkiMessage::SpkiMessage() {
  blocks_.fill(0);
  std::memcpy(blocks_.data(), kSpkiPrefix.data(), kSpkiPrefix.size());
  blocks_[26] = 0x04;
  blocks_[kSpkiSize] = 0x80;
  // Message length in bits, big-endian, at the end of the second block.
  blocks_[126] = static_cast<uint8_t>((kSpkiSize * 8) >> 8);
  blocks_[127] = static_cast<uint8_t>(kSpkiSize * 8);
}

#if defined(__x86_64__)

bool HasShaExtensions() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool sse41 = (c >> 19) & 1, ssse3 = (c >> 9) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return sse41 && ssse3 && ((b >> 29) & 1);
  }();
  return has;
}

bool HasAvx512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }();
  return has;
}

#else

bool HasShaExtensions() { return false; }
bool HasAvx512() { return false; }

#endif

const SpkiHasher& SpkiHasherFor(SearchPath path) {
  // A single message takes the SHA extensions wherever the CPU has them, on the AVX-512 paths
  // too: sixteen lanes would waste fifteen.
  static const SpkiHasher kHashers[] = {
      {SearchPath::kIfma, HasShaExtensions() ? DoubleSha256ShaExt : DoubleSha256Portable,
       DoubleSha256LanesAvx512, DoubleSha256PairsAvx512},
      {SearchPath::kAvx512, HasShaExtensions() ? DoubleSha256ShaExt : DoubleSha256Portable,
       DoubleSha256LanesAvx512, DoubleSha256PairsAvx512},
      {SearchPath::kSha, DoubleSha256ShaExt, LanesOneAtATime<DoubleSha256ShaExt>,
       DoubleSha256PairsShaExt},
      {SearchPath::kPortable, DoubleSha256Portable, LanesOneAtATime<DoubleSha256Portable>,
       DoubleSha256PairsPortable},
  };
  for (const SpkiHasher& h : kHashers) {
    if (h.path == path) return h;
  }
  return kHashers[3];
}

void DoubleSha256(const SpkiMessage& msg, std::span<uint8_t, 32> out) { Fastest().one(msg, out); }

void DoubleSha256Lanes(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  Fastest().lanes(msgs, out);
}

void DoubleSha256Pairs(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  Fastest().pairs(msgs, out);
}

void MessageOfPairWords(const PairWords& words, int c, SpkiMessage& msg) {
  const int half = c / 16, lane = c % 16, pair = 8 * half + lane / 2;
  auto put = [](uint32_t v, uint8_t* out) {
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
  };
  for (int k = 0; k < 8; k++) {
    put(words.x[k][pair], msg.x().data() + 4 * k);
    put(words.y[half][k][lane], msg.y().data() + 4 * k);
  }
}

}  // namespace moxel::crypto::p256
