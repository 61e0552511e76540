// The key hash in AVX-512: sixteen messages side by side, one per 32-bit lane; pairs of a point
// and its mirror sharing the rounds that read only x; and the search's test of candidates given
// as words, which computes only the digest bytes the difficulty reads.
#include "crypto/p256/spki_hash.h"

#if defined(__x86_64__)
#include <immintrin.h>

#include <cstring>

#include "crypto/p256/spki_hash_common.h"
#endif

namespace moxel::crypto::p256 {

#if defined(__x86_64__)

#define MOXEL_AVX512_TARGET __attribute__((target("avx512f,avx512bw")))

// GCC 12 reports the deliberately undefined pass-through operand inside its own AVX-512
// intrinsics as uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace {

using namespace spki_internal;

// Sixteen SHA-256 computations side by side, one per 32-bit lane of a 512-bit vector: the
// standard rounds with rotations in single instructions and the boolean functions as ternary
// logic.
MOXEL_AVX512_TARGET inline __m512i Xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi32(a, b, c, 0x96);
}

// Rounds [from, to) of one compression on the working variables v (a..h), the message schedule
// window w extended in place from round 16 on, for N independent sets of sixteen lanes. One round
// of sixteen lanes is a chain of dependent instructions; several sets interleaved keep more of
// the vector units busy.
template <int N>
MOXEL_AVX512_TARGET __attribute__((always_inline)) inline void RoundsN(__m512i (&v)[N][8],
                                                                       __m512i (&w)[N][16],
                                                                       int from, int to) {
  __m512i a[N], b[N], c[N], d[N], e[N], f[N], g[N], h[N];
  for (int n = 0; n < N; n++) {
    a[n] = v[n][0], b[n] = v[n][1], c[n] = v[n][2], d[n] = v[n][3];
    e[n] = v[n][4], f[n] = v[n][5], g[n] = v[n][6], h[n] = v[n][7];
  }
  for (int i = from; i < to; i++) {
    const __m512i k = _mm512_set1_epi32(static_cast<int>(kK[i]));
    for (int n = 0; n < N; n++) {
      __m512i wi;
      if (i < 16) {
        wi = w[n][i];
      } else {
        __m512i w15 = w[n][(i - 15) & 15], w2 = w[n][(i - 2) & 15];
        __m512i s0 =
            Xor3(_mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18), _mm512_srli_epi32(w15, 3));
        __m512i s1 =
            Xor3(_mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19), _mm512_srli_epi32(w2, 10));
        wi = _mm512_add_epi32(_mm512_add_epi32(w[n][i & 15], s0),
                              _mm512_add_epi32(w[n][(i - 7) & 15], s1));
        w[n][i & 15] = wi;
      }
      __m512i big_s1 =
          Xor3(_mm512_ror_epi32(e[n], 6), _mm512_ror_epi32(e[n], 11), _mm512_ror_epi32(e[n], 25));
      __m512i ch = _mm512_ternarylogic_epi32(e[n], f[n], g[n], 0xca);
      __m512i t1 = _mm512_add_epi32(_mm512_add_epi32(h[n], big_s1),
                                    _mm512_add_epi32(ch, _mm512_add_epi32(k, wi)));
      __m512i big_s0 =
          Xor3(_mm512_ror_epi32(a[n], 2), _mm512_ror_epi32(a[n], 13), _mm512_ror_epi32(a[n], 22));
      __m512i maj = _mm512_ternarylogic_epi32(a[n], b[n], c[n], 0xe8);
      __m512i t2 = _mm512_add_epi32(big_s0, maj);
      h[n] = g[n];
      g[n] = f[n];
      f[n] = e[n];
      e[n] = _mm512_add_epi32(d[n], t1);
      d[n] = c[n];
      c[n] = b[n];
      b[n] = a[n];
      a[n] = _mm512_add_epi32(t1, t2);
    }
  }
  for (int n = 0; n < N; n++) {
    v[n][0] = a[n], v[n][1] = b[n], v[n][2] = c[n], v[n][3] = d[n];
    v[n][4] = e[n], v[n][5] = f[n], v[n][6] = g[n], v[n][7] = h[n];
  }
}

MOXEL_AVX512_TARGET __attribute__((always_inline)) inline void Rounds16(__m512i v[8], __m512i w[16],
                                                                        int from, int to) {
  __m512i vs[1][8], ws[1][16];
  for (int i = 0; i < 8; i++) vs[0][i] = v[i];
  for (int i = 0; i < 16; i++) ws[0][i] = w[i];
  RoundsN<1>(vs, ws, from, to);
  for (int i = 0; i < 8; i++) v[i] = vs[0][i];
  for (int i = 0; i < 16; i++) w[i] = ws[0][i];
}

// One compression for each of N sets of sixteen lanes.
template <int N>
MOXEL_AVX512_TARGET __attribute__((always_inline)) inline void CompressN(__m512i (&state)[N][8],
                                                                         __m512i (&w)[N][16]) {
  __m512i v[N][8];
  for (int n = 0; n < N; n++) {
    for (int i = 0; i < 8; i++) v[n][i] = state[n][i];
  }
  RoundsN<N>(v, w, 0, 64);
  for (int n = 0; n < N; n++) {
    for (int i = 0; i < 8; i++) state[n][i] = _mm512_add_epi32(state[n][i], v[n][i]);
  }
}

MOXEL_AVX512_TARGET void Compress16(__m512i state[8], __m512i w[16]) {
  __m512i v[8];
  for (int i = 0; i < 8; i++) v[i] = state[i];
  Rounds16(v, w, 0, 64);
  for (int i = 0; i < 8; i++) state[i] = _mm512_add_epi32(state[i], v[i]);
}

// The byte shuffle that makes each 32-bit lane big-endian.
MOXEL_AVX512_TARGET inline __m512i WordSwap() {
  return _mm512_broadcast_i32x4(_mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL));
}

// Word j of sixteen messages lying stride bytes apart from base, big-endian.
MOXEL_AVX512_TARGET inline __m512i GatherWord(const uint8_t* base, __m512i offsets, int j) {
  __m512i v = _mm512_i32gather_epi32(_mm512_add_epi32(offsets, _mm512_set1_epi32(4 * j)), base, 1);
  return _mm512_shuffle_epi8(v, WordSwap());
}

MOXEL_AVX512_TARGET inline __m512i LaneOffsets(int stride) {
  return _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                            _mm512_set1_epi32(stride));
}

// The digests of sixteen lanes, from their final state.
MOXEL_AVX512_TARGET void StoreDigests16(const __m512i state[8], std::array<uint8_t, 32>* out) {
  alignas(64) uint32_t words[8][16];
  for (int i = 0; i < 8; i++) {
    _mm512_store_si512(reinterpret_cast<__m512i*>(words[i]),
                       _mm512_shuffle_epi8(state[i], WordSwap()));
  }
  for (int l = 0; l < kHashLanes; l++) {
    for (int i = 0; i < 8; i++) std::memcpy(out[l].data() + 4 * i, &words[i][l], 4);
  }
}

// The second SHA-256, over the first digests in state, and the final digests out.
MOXEL_AVX512_TARGET void FinishDouble16(__m512i state[8], std::array<uint8_t, 32>* out) {
  __m512i w[16];
  for (int i = 0; i < 8; i++) {
    w[i] = state[i];
    state[i] = _mm512_set1_epi32(static_cast<int>(kInit[i]));
  }
  w[8] = _mm512_set1_epi32(static_cast<int>(0x80000000u));
  for (int i = 9; i < 15; i++) w[i] = _mm512_setzero_si512();
  w[15] = _mm512_set1_epi32(256);
  Compress16(state, w);
  StoreDigests16(state, out);
}

}  // namespace

MOXEL_AVX512_TARGET void DoubleSha256LanesAvx512(const SpkiMessage* msgs,
                                                 std::array<uint8_t, 32>* out) {
  static_assert(kHashLanes == 16);
  // Word j of every lane's message by one gather (the messages lie sizeof(SpkiMessage) apart).
  const __m512i offsets = LaneOffsets(static_cast<int>(sizeof(SpkiMessage)));
  const uint8_t* base = msgs[0].blocks();
  __m512i state[8], w[16];
  for (int i = 0; i < 8; i++) state[i] = _mm512_set1_epi32(static_cast<int>(kInit[i]));
  for (int block = 0; block < 2; block++) {
    for (int j = 0; j < 16; j++) w[j] = GatherWord(base, offsets, 16 * block + j);
    Compress16(state, w);
  }
  FinishDouble16(state, out);
}

namespace {

// The first words of every message (the fixed prefix) and the working variables after the
// rounds that read only them.
struct PrefixRounds {
  uint32_t words[kSharedPrefixWords];
  uint32_t word6;                          // word 6 with x's first byte zero
  uint32_t tail[16 - kSecondBlockYWords];  // the fixed words of the second block
  uint32_t v[8];
};
const PrefixRounds& Prefix() {
  static const PrefixRounds prefix = [] {
    PrefixRounds p{};
    SpkiMessage msg;
    uint32_t w[16];
    LoadBlock(msg.blocks(), w);
    uint32_t second[16];
    LoadBlock(msg.blocks() + 64, second);
    for (int j = kSecondBlockYWords; j < 16; j++) p.tail[j - kSecondBlockYWords] = second[j];
    p.word6 = w[kSharedPrefixWords];
    std::memcpy(p.v, kInit, sizeof p.v);
    for (int i = 0; i < kSharedPrefixWords; i++) {
      p.words[i] = w[i];
      Round(p.v, kK[i], w[i]);
    }
    return p;
  }();
  return prefix;
}

}  // namespace

// Spreads the rounds shared by the two members of each pair (lane j of shared_v and shared_w
// holds pair j) into the sixteen messages of one half: lanes 2i and 2i + 1 take pair
// 8 * half + i, and the prefix words are the same for all. Returns the permutation used, for
// the caller's own words of the shared x.
MOXEL_AVX512_TARGET __attribute__((always_inline)) inline __m512i SpreadHalf(
    int half, const PrefixRounds& prefix, const __m512i shared_v[8], const __m512i shared_w[16],
    __m512i v[8], __m512i w[16]) {
  const int p0 = 8 * half;
  const __m512i spread =
      _mm512_set_epi32(p0 + 7, p0 + 7, p0 + 6, p0 + 6, p0 + 5, p0 + 5, p0 + 4, p0 + 4, p0 + 3,
                       p0 + 3, p0 + 2, p0 + 2, p0 + 1, p0 + 1, p0, p0);
  for (int i = 0; i < 8; i++) v[i] = _mm512_permutexvar_epi32(spread, shared_v[i]);
  for (int j = 0; j < kSharedPrefixWords; j++) {
    w[j] = _mm512_set1_epi32(static_cast<int>(prefix.words[j]));
  }
  for (int j = kSharedPrefixWords; j < kSharedXWords; j++) {
    w[j] = _mm512_permutexvar_epi32(spread, shared_w[j]);
  }
  return spread;
}

MOXEL_AVX512_TARGET void DoubleSha256PairsAvx512(const SpkiMessage* msgs,
                                                 std::array<uint8_t, 32>* out) {
  const PrefixRounds& prefix = Prefix();
  const int size = static_cast<int>(sizeof(SpkiMessage));
  const uint8_t* base = msgs[0].blocks();
  // Rounds that read words of the prefix and of x only, once per pair: lane j holds pair j.
  __m512i shared_v[8], shared_w[16];
  for (int i = 0; i < 8; i++) shared_v[i] = _mm512_set1_epi32(static_cast<int>(prefix.v[i]));
  const __m512i pair_offsets = LaneOffsets(2 * size);
  for (int j = kSharedPrefixWords; j < kSharedXWords; j++) {
    shared_w[j] = GatherWord(base, pair_offsets, j);
  }
  Rounds16(shared_v, shared_w, kSharedPrefixWords, kSharedXWords);
  // The rest in two halves of sixteen messages, side by side.
  const __m512i offsets = LaneOffsets(size);
  __m512i v[2][8], w[2][16];
  for (int half = 0; half < 2; half++) {
    SpreadHalf(half, prefix, shared_v, shared_w, v[half], w[half]);
    for (int j = kSharedXWords; j < 16; j++) {
      w[half][j] = GatherWord(base + 16 * half * size, offsets, j);
    }
  }
  RoundsN<2>(v, w, kSharedXWords, 64);
  __m512i state[2][8];
  for (int half = 0; half < 2; half++) {
    for (int i = 0; i < 8; i++) {
      state[half][i] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(kInit[i])), v[half][i]);
    }
    // The second block holds the rest of y, then padding and length only, which are the same
    // in every message.
    for (int j = 0; j < kSecondBlockYWords; j++) {
      w[half][j] = GatherWord(base + 16 * half * size, offsets, 16 + j);
    }
    for (int j = kSecondBlockYWords; j < 16; j++) {
      w[half][j] = _mm512_set1_epi32(static_cast<int>(prefix.tail[j - kSecondBlockYWords]));
    }
  }
  CompressN<2>(state, w);
  // The second SHA-256, over the first digests.
  for (int half = 0; half < 2; half++) {
    for (int i = 0; i < 8; i++) {
      w[half][i] = state[half][i];
      state[half][i] = _mm512_set1_epi32(static_cast<int>(kInit[i]));
    }
    w[half][8] = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    for (int i = 9; i < 15; i++) w[half][i] = _mm512_setzero_si512();
    w[half][15] = _mm512_set1_epi32(256);
  }
  CompressN<2>(state, w);
  for (int half = 0; half < 2; half++) StoreDigests16(state[half], out + 16 * half);
}
namespace {

// From this round of the second hash on, the words test computes e alone.
constexpr int kLastFullRound = 57;

// (hi << 8) | (lo >> 24) in every lane: a message word from two words of a coordinate, whose
// bytes the message holds one byte later than their own 4-byte boundaries.
MOXEL_AVX512_TARGET inline __m512i Join(__m512i hi, __m512i lo) {
  return _mm512_or_si512(_mm512_slli_epi32(hi, 8), _mm512_srli_epi32(lo, 24));
}

}  // namespace

MOXEL_AVX512_TARGET uint32_t TestPairWordsAvx512(const PairWords& in, uint32_t valid, int zeros,
                                                 uint32_t best[2]) {
  const PrefixRounds& prefix = Prefix();
  __m512i x[8];
  for (int k = 0; k < 8; k++) x[k] = _mm512_load_si512(in.x[k]);
  // Rounds that read words of the prefix and of x only, once per pair: lane j holds pair j.
  __m512i shared_v[8], shared_w[16];
  for (int i = 0; i < 8; i++) shared_v[i] = _mm512_set1_epi32(static_cast<int>(prefix.v[i]));
  shared_w[kSharedPrefixWords] = _mm512_or_si512(_mm512_set1_epi32(static_cast<int>(prefix.word6)),
                                                 _mm512_srli_epi32(x[0], 24));
  for (int i = 0; i < 7; i++) shared_w[7 + i] = Join(x[i], x[i + 1]);
  Rounds16(shared_v, shared_w, kSharedPrefixWords, kSharedXWords);
  __m512i v[2][8], w[2][16], y[2][8];
  for (int half = 0; half < 2; half++) {
    for (int k = 0; k < 8; k++) y[half][k] = _mm512_load_si512(in.y[half][k]);
    const __m512i spread = SpreadHalf(half, prefix, shared_v, shared_w, v[half], w[half]);
    w[half][14] = Join(_mm512_permutexvar_epi32(spread, x[7]), y[half][0]);
    w[half][15] = Join(y[half][0], y[half][1]);
  }
  RoundsN<2>(v, w, kSharedXWords, 64);
  __m512i state[2][8];
  for (int half = 0; half < 2; half++) {
    for (int i = 0; i < 8; i++) {
      state[half][i] = _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(kInit[i])), v[half][i]);
    }
    for (int j = 0; j < kSecondBlockYWords - 1; j++) {
      w[half][j] = Join(y[half][j + 1], y[half][j + 2]);
    }
    w[half][kSecondBlockYWords - 1] =
        _mm512_or_si512(_mm512_slli_epi32(y[half][7], 8), _mm512_set1_epi32(0x80));
    // Zeros, then the length in bits: written out, so that the compiler folds them away.
    for (int j = kSecondBlockYWords; j < 15; j++) w[half][j] = _mm512_setzero_si512();
    w[half][15] = _mm512_set1_epi32(static_cast<int>(kSpkiSize * 8));
  }
  CompressN<2>(state, w);
  // The second SHA-256, as far as its last state word: that word is e after round 60 (it moves
  // to h by round 63), so the last three rounds are skipped.
  for (int half = 0; half < 2; half++) {
    for (int i = 0; i < 8; i++) {
      w[half][i] = state[half][i];
      v[half][i] = _mm512_set1_epi32(static_cast<int>(kInit[i]));
    }
    w[half][8] = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    for (int i = 9; i < 15; i++) w[half][i] = _mm512_setzero_si512();
    w[half][15] = _mm512_set1_epi32(256);
  }
  RoundsN<2>(v, w, 0, kLastFullRound);
  // Rounds 57 to 60 for e alone: a is read again only after round 60, and the d each of them
  // adds is an a, b, c or d of round 56.
  __m512i last_e[2];
  for (int half = 0; half < 2; half++) {
    __m512i e = v[half][4], f = v[half][5], g = v[half][6], h = v[half][7];
    const __m512i d[4] = {v[half][3], v[half][2], v[half][1], v[half][0]};
    for (int i = kLastFullRound; i < 61; i++) {
      __m512i w15 = w[half][(i - 15) & 15], w2 = w[half][(i - 2) & 15];
      __m512i s0 =
          Xor3(_mm512_ror_epi32(w15, 7), _mm512_ror_epi32(w15, 18), _mm512_srli_epi32(w15, 3));
      __m512i s1 =
          Xor3(_mm512_ror_epi32(w2, 17), _mm512_ror_epi32(w2, 19), _mm512_srli_epi32(w2, 10));
      __m512i wi = _mm512_add_epi32(_mm512_add_epi32(w[half][i & 15], s0),
                                    _mm512_add_epi32(w[half][(i - 7) & 15], s1));
      w[half][i & 15] = wi;
      __m512i big_s1 =
          Xor3(_mm512_ror_epi32(e, 6), _mm512_ror_epi32(e, 11), _mm512_ror_epi32(e, 25));
      __m512i ch = _mm512_ternarylogic_epi32(e, f, g, 0xca);
      __m512i t1 = _mm512_add_epi32(
          _mm512_add_epi32(h, big_s1),
          _mm512_add_epi32(ch, _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(kK[i])), wi)));
      h = g;
      g = f;
      f = e;
      e = _mm512_add_epi32(d[i - kLastFullRound], t1);
    }
    last_e[half] = e;
  }
  uint32_t flagged = 0;
  const __m512i low_bits = _mm512_set1_epi32(static_cast<int>((1u << zeros) - 1));
  for (int half = 0; half < 2; half++) {
    const __m512i word7 =
        _mm512_add_epi32(_mm512_set1_epi32(static_cast<int>(kInit[7])), last_e[half]);
    // Bytes 28 to 30, byte 30 lowest.
    const __m512i tail = _mm512_srli_epi32(word7, 8);
    const __mmask16 in_half = static_cast<__mmask16>(valid >> (16 * half));
    const __mmask16 hits = _mm512_mask_testn_epi32_mask(in_half, tail, low_bits);
    flagged |= static_cast<uint32_t>(hits) << (16 * half);
    const __m512i marked = _mm512_or_si512(tail, _mm512_set1_epi32(1 << 24));
    const __m512i lowest =
        _mm512_and_si512(marked, _mm512_sub_epi32(_mm512_setzero_si512(), marked));
    best[half] = in_half == 0 ? 0 : _mm512_mask_reduce_max_epu32(in_half, lowest);
  }
  return flagged;
}

#else

void DoubleSha256LanesAvx512(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  for (int l = 0; l < kHashLanes; l++) DoubleSha256Portable(msgs[l], out[l]);
}
void DoubleSha256PairsAvx512(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  for (int l = 0; l < kPairLanes; l++) DoubleSha256Portable(msgs[l], out[l]);
}
uint32_t TestPairWordsAvx512(const PairWords&, uint32_t, int, uint32_t best[2]) {
  best[0] = best[1] = 0;
  return 0;
}

#endif

}  // namespace moxel::crypto::p256
