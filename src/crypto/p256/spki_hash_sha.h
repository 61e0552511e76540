// The key hash with the SHA extensions, as inline pieces: spki_hash_sha.cpp hashes one message
// with them, and the sha search path's walk (point_walk_sha.cpp) calls the same pieces between its
// field operations, so that the integer multiplier works while the rounds' long dependency chain
// runs on the vector units. x86-64 only; every function here needs HasShaExtensions().
#pragma once

#include <immintrin.h>

#include <array>
#include <cstdint>

#include "crypto/p256/spki_hash.h"
#include "crypto/p256/spki_hash_common.h"

namespace moxel::crypto::p256::spki_internal {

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

// The double hash of one message in three compressions, which a caller may separate by its own
// work: First and Second take the message's two blocks, Final the second hash's single block.
struct ShaExtDoubleHash {
  __m128i abef, cdgh;

  MOXEL_SHA_TARGET inline void First(const SpkiMessage& msg) {
    ToShaExtState(kInit, abef, cdgh);
    const uint8_t* p = msg.blocks();
    CompressShaExt(abef, cdgh, LoadBigEndianWords(p), LoadBigEndianWords(p + 16),
                   LoadBigEndianWords(p + 32), LoadBigEndianWords(p + 48));
  }

  MOXEL_SHA_TARGET inline void Second(const SpkiMessage& msg) {
    const uint8_t* p = msg.blocks();
    CompressShaExt(abef, cdgh, LoadBigEndianWords(p + 64), LoadBigEndianWords(p + 80),
                   LoadBigEndianWords(p + 96), LoadBigEndianWords(p + 112));
  }

  // The digest into out; returns its last word (bytes 28 to 31 read big-endian).
  MOXEL_SHA_TARGET inline uint32_t Final(uint8_t* out) {
    __m128i abcd, efgh;
    FromShaExtState(abef, cdgh, abcd, efgh);
    ToShaExtState(kInit, abef, cdgh);
    CompressShaExt(abef, cdgh, abcd, efgh, _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u)),
                   _mm_set_epi32(256, 0, 0, 0));
    FromShaExtState(abef, cdgh, abcd, efgh);
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(abcd, swap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_shuffle_epi8(efgh, swap));
    return static_cast<uint32_t>(_mm_extract_epi32(efgh, 3));
  }
};

}  // namespace moxel::crypto::p256::spki_internal
