#include "crypto/p256/spki_hash.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace moxel::crypto::p256 {
namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Words 0-5 of a message hold only the fixed prefix; words 6-13 besides it only the x coordinate
// (word 14 takes the first byte of y).
constexpr int kSharedPrefixWords = 6;
constexpr int kSharedXWords = 14;
// Words 0-6 of the second block hold the last 27 bytes of y (and the padding's first byte).
constexpr int kSecondBlockYWords = 7;

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One round on the working variables v = a..h, with round constant k and message word w.
inline void Round(uint32_t v[8], uint32_t k, uint32_t w) {
  const uint32_t a = v[0], b = v[1], c = v[2], e = v[4], f = v[5], g = v[6];
  uint32_t t1 = v[7] + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k + w;
  uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
  v[7] = g;
  v[6] = f;
  v[5] = e;
  v[4] = v[3] + t1;
  v[3] = c;
  v[2] = b;
  v[1] = a;
  v[0] = t1 + t2;
}

// One compression of the 16 message words w into state.
void CompressWords(uint32_t state[8], const uint32_t in[16]) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) w[i] = in[i];
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t v[8];
  std::memcpy(v, state, sizeof v);
  for (int i = 0; i < 64; i++) Round(v, kK[i], w[i]);
  for (int i = 0; i < 8; i++) state[i] += v[i];
}

void LoadBlock(const uint8_t* p, uint32_t w[16]) {
  for (int i = 0; i < 16; i++) {
    w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) |
           (uint32_t{p[4 * i + 2]} << 8) | uint32_t{p[4 * i + 3]};
  }
}

void StoreDigest(const uint32_t state[8], std::span<uint8_t, 32> out) {
  for (int i = 0; i < 8; i++) {
    out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
}

#if defined(__x86_64__)

#define MOXEL_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four rounds on the ABEF/CDGH state pair with message words msg; i is the first round.
MOXEL_SHA_TARGET inline void Rounds4(__m128i& abef, __m128i& cdgh, __m128i msg, int i) {
  __m128i wk = _mm_add_epi32(msg, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + i)));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
}

// The next four schedule words from the previous sixteen (m0 oldest).
MOXEL_SHA_TARGET inline __m128i Schedule(__m128i m0, __m128i m1, __m128i m2, __m128i m3) {
  __m128i t = _mm_sha256msg1_epu32(m0, m1);
  t = _mm_add_epi32(t, _mm_alignr_epi8(m3, m2, 4));
  return _mm_sha256msg2_epu32(t, m3);
}

// One compression of the message words m[0..3] (lane 0 the first word) into abef/cdgh.
MOXEL_SHA_TARGET inline void CompressShaExt(__m128i& abef, __m128i& cdgh, __m128i m0, __m128i m1,
                                            __m128i m2, __m128i m3) {
  __m128i save_abef = abef, save_cdgh = cdgh;
  Rounds4(abef, cdgh, m0, 0);
  Rounds4(abef, cdgh, m1, 4);
  Rounds4(abef, cdgh, m2, 8);
  Rounds4(abef, cdgh, m3, 12);
  for (int i = 16; i < 64; i += 16) {
    m0 = Schedule(m0, m1, m2, m3);
    Rounds4(abef, cdgh, m0, i);
    m1 = Schedule(m1, m2, m3, m0);
    Rounds4(abef, cdgh, m1, i + 4);
    m2 = Schedule(m2, m3, m0, m1);
    Rounds4(abef, cdgh, m2, i + 8);
    m3 = Schedule(m3, m0, m1, m2);
    Rounds4(abef, cdgh, m3, i + 12);
  }
  abef = _mm_add_epi32(abef, save_abef);
  cdgh = _mm_add_epi32(cdgh, save_cdgh);
}

MOXEL_SHA_TARGET inline __m128i LoadBigEndianWords(const uint8_t* p) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), swap);
}

// The standard state words a..h as the ABEF/CDGH pair the instructions work on.
MOXEL_SHA_TARGET inline void ToShaExtState(const uint32_t s[8], __m128i& abef, __m128i& cdgh) {
  __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4));
  __m128i cdab = _mm_shuffle_epi32(dcba, 0xb1);
  __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1b);
  abef = _mm_alignr_epi8(cdab, efgh, 8);
  cdgh = _mm_blend_epi16(efgh, cdab, 0xf0);
}

// Back to a..h order: lanes (a,b,c,d) and (e,f,g,h).
MOXEL_SHA_TARGET inline void FromShaExtState(__m128i abef, __m128i cdgh, __m128i& abcd,
                                             __m128i& efgh) {
  __m128i feba = _mm_shuffle_epi32(abef, 0x1b);
  __m128i dchg = _mm_shuffle_epi32(cdgh, 0xb1);
  abcd = _mm_blend_epi16(feba, dchg, 0xf0);
  efgh = _mm_alignr_epi8(dchg, feba, 8);
}

#endif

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

void DoubleSha256Portable(const SpkiMessage& msg, std::span<uint8_t, 32> out) {
  uint32_t state[8];
  uint32_t w[16];
  std::memcpy(state, kInit, sizeof state);
  LoadBlock(msg.blocks(), w);
  CompressWords(state, w);
  LoadBlock(msg.blocks() + 64, w);
  CompressWords(state, w);
  // The first digest as the words of the second message, then its padding (256 bits).
  for (int i = 0; i < 8; i++) w[i] = state[i];
  w[8] = 0x80000000u;
  for (int i = 9; i < 15; i++) w[i] = 0;
  w[15] = 256;
  std::memcpy(state, kInit, sizeof state);
  CompressWords(state, w);
  StoreDigest(state, out);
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

MOXEL_SHA_TARGET void DoubleSha256ShaExt(const SpkiMessage& msg, std::span<uint8_t, 32> out) {
  __m128i abef, cdgh;
  ToShaExtState(kInit, abef, cdgh);
  const __m128i init_abef = abef, init_cdgh = cdgh;
  const uint8_t* p = msg.blocks();
  CompressShaExt(abef, cdgh, LoadBigEndianWords(p), LoadBigEndianWords(p + 16),
                 LoadBigEndianWords(p + 32), LoadBigEndianWords(p + 48));
  CompressShaExt(abef, cdgh, LoadBigEndianWords(p + 64), LoadBigEndianWords(p + 80),
                 LoadBigEndianWords(p + 96), LoadBigEndianWords(p + 112));
  __m128i abcd, efgh;
  FromShaExtState(abef, cdgh, abcd, efgh);
  abef = init_abef;
  cdgh = init_cdgh;
  CompressShaExt(abef, cdgh, abcd, efgh, _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u)),
                 _mm_set_epi32(256, 0, 0, 0));
  FromShaExtState(abef, cdgh, abcd, efgh);
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data()), _mm_shuffle_epi8(abcd, swap));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16), _mm_shuffle_epi8(efgh, swap));
}

#define MOXEL_AVX512_TARGET __attribute__((target("avx512f,avx512bw")))

// GCC 12 reports the deliberately undefined pass-through operand inside its own AVX-512
// intrinsics as uninitialised; the warning says nothing about this code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

bool HasAvx512Impl() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

// Sixteen SHA-256 computations side by side, one per 32-bit lane of a 512-bit vector: the
// standard rounds with rotations in single instructions and the boolean functions as ternary
// logic.
struct Lanes16 {
  __m512i s[8];   // a..h
  __m512i w[16];  // the message schedule window
};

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

MOXEL_AVX512_TARGET void DoubleSha256LanesAvx512Impl(const SpkiMessage* msgs,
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

MOXEL_AVX512_TARGET void DoubleSha256PairsAvx512Impl(const SpkiMessage* msgs,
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
    // Lanes 2i and 2i + 1 of this half are the two members of pair 8 * half + i.
    const int p0 = 8 * half;
    const __m512i spread =
        _mm512_set_epi32(p0 + 7, p0 + 7, p0 + 6, p0 + 6, p0 + 5, p0 + 5, p0 + 4, p0 + 4, p0 + 3,
                         p0 + 3, p0 + 2, p0 + 2, p0 + 1, p0 + 1, p0, p0);
    for (int i = 0; i < 8; i++) v[half][i] = _mm512_permutexvar_epi32(spread, shared_v[i]);
    for (int j = 0; j < kSharedPrefixWords; j++) {
      w[half][j] = _mm512_set1_epi32(static_cast<int>(prefix.words[j]));
    }
    for (int j = kSharedPrefixWords; j < kSharedXWords; j++) {
      w[half][j] = _mm512_permutexvar_epi32(spread, shared_w[j]);
    }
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

// From this round of the second hash on, the words test computes e alone.
constexpr int kLastFullRound = 57;

// (hi << 8) | (lo >> 24) in every lane: a message word from two words of a coordinate, whose
// bytes the message holds one byte later than their own 4-byte boundaries.
MOXEL_AVX512_TARGET inline __m512i Join(__m512i hi, __m512i lo) {
  return _mm512_or_si512(_mm512_slli_epi32(hi, 8), _mm512_srli_epi32(lo, 24));
}

MOXEL_AVX512_TARGET uint32_t TestPairWordsAvx512Impl(const PairWords& in, uint32_t valid, int zeros,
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
    // Lanes 2i and 2i + 1 of this half are the two members of pair 8 * half + i.
    const int p0 = 8 * half;
    const __m512i spread =
        _mm512_set_epi32(p0 + 7, p0 + 7, p0 + 6, p0 + 6, p0 + 5, p0 + 5, p0 + 4, p0 + 4, p0 + 3,
                         p0 + 3, p0 + 2, p0 + 2, p0 + 1, p0 + 1, p0, p0);
    for (int i = 0; i < 8; i++) v[half][i] = _mm512_permutexvar_epi32(spread, shared_v[i]);
    for (int j = 0; j < kSharedPrefixWords; j++) {
      w[half][j] = _mm512_set1_epi32(static_cast<int>(prefix.words[j]));
    }
    for (int j = kSharedPrefixWords; j < kSharedXWords; j++) {
      w[half][j] = _mm512_permutexvar_epi32(spread, shared_w[j]);
    }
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

#pragma GCC diagnostic pop

#else

bool HasAvx512Impl() { return false; }
void DoubleSha256LanesAvx512Impl(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  for (int l = 0; l < kHashLanes; l++) DoubleSha256Portable(msgs[l], out[l]);
}
void DoubleSha256PairsAvx512Impl(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  for (int l = 0; l < kPairLanes; l++) DoubleSha256Portable(msgs[l], out[l]);
}
bool HasShaExtensions() { return false; }
uint32_t TestPairWordsAvx512Impl(const PairWords&, uint32_t, int, uint32_t best[2]) {
  best[0] = best[1] = 0;
  return 0;
}
void DoubleSha256ShaExt(const SpkiMessage& msg, std::span<uint8_t, 32> out) {
  DoubleSha256Portable(msg, out);
}

#endif

bool HasAvx512() {
  static const bool has = HasAvx512Impl();
  return has;
}

void DoubleSha256LanesAvx512(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  DoubleSha256LanesAvx512Impl(msgs, out);
}

void DoubleSha256PairsAvx512(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  DoubleSha256PairsAvx512Impl(msgs, out);
}

uint32_t TestPairWordsAvx512(const PairWords& words, uint32_t valid, int zeros, uint32_t best[2]) {
  return TestPairWordsAvx512Impl(words, valid, zeros, best);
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

void DoubleSha256PairsShaExt(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  for (int l = 0; l < kPairLanes; l++) DoubleSha256ShaExt(msgs[l], out[l]);
}

void DoubleSha256PairsPortable(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  for (int l = 0; l < kPairLanes; l++) DoubleSha256Portable(msgs[l], out[l]);
}

void DoubleSha256Pairs(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  if (HasAvx512()) {
    DoubleSha256PairsAvx512Impl(msgs, out);
    return;
  }
  for (int l = 0; l < kPairLanes; l++) DoubleSha256(msgs[l], out[l]);
}

void DoubleSha256Lanes(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  if (HasAvx512()) {
    DoubleSha256LanesAvx512Impl(msgs, out);
    return;
  }
  for (int l = 0; l < kHashLanes; l++) DoubleSha256(msgs[l], out[l]);
}

void DoubleSha256(const SpkiMessage& msg, std::span<uint8_t, 32> out) {
  if (HasShaExtensions()) {
    DoubleSha256ShaExt(msg, out);
  } else {
    DoubleSha256Portable(msg, out);
  }
}

}  // namespace moxel::crypto::p256
