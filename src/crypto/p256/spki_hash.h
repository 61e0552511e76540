// Double SHA-256 of a P-256 SubjectPublicKeyInfo, the hash that names a node.
//
// The DER SubjectPublicKeyInfo of a P-256 key is a fixed 26-byte prefix (algorithm id-ecPublicKey,
// curve prime256v1, BIT STRING header) followed by the 65-byte uncompressed point 04 || X || Y:
// 91 bytes, two SHA-256 blocks once padded. SpkiMessage keeps those two padded blocks so that a
// search only rewrites X and Y per candidate; the second SHA-256 takes the first digest as one
// padded block. Everything here is thread-safe; an SpkiMessage belongs to one thread.
//
// One file per instruction set: spki_hash_portable.cpp (plain C++), spki_hash_sha.cpp (the SHA
// extensions, one message at a time) and spki_hash_avx512.cpp (sixteen messages side by side in
// AVX-512 registers, and the search's leaner test of words). spki_hash.cpp alone chooses among
// them: SpkiHasherFor gives the ones a search path calls, and DoubleSha256, DoubleSha256Lanes and
// DoubleSha256Pairs call the fastest this CPU runs.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "crypto/p256/search_path.h"

namespace moxel::crypto::p256 {

inline constexpr std::array<uint8_t, 26> kSpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
inline constexpr size_t kSpkiSize = 91;
inline constexpr size_t kPointSize = 65;

class SpkiMessage {
 public:
  SpkiMessage();
  // The uncompressed point inside the message: 0x04, then X and Y, 32 big-endian bytes each.
  std::span<uint8_t, 32> x() { return std::span<uint8_t, 32>(blocks_.data() + 27, 32); }
  std::span<uint8_t, 32> y() { return std::span<uint8_t, 32>(blocks_.data() + 59, 32); }
  std::span<const uint8_t, kPointSize> point() const {
    return std::span<const uint8_t, kPointSize>(blocks_.data() + 26, kPointSize);
  }
  std::span<const uint8_t, kSpkiSize> spki() const {
    return std::span<const uint8_t, kSpkiSize>(blocks_.data(), kSpkiSize);
  }
  // The two padded SHA-256 blocks.
  const uint8_t* blocks() const { return blocks_.data(); }

 private:
  alignas(64) std::array<uint8_t, 128> blocks_;
};

// SHA-256(SHA-256(spki)) into out.
void DoubleSha256(const SpkiMessage& msg, std::span<uint8_t, 32> out);

// DoubleSha256 of kHashLanes messages at once, out[i] for msgs[i]. With AVX-512 the messages are
// hashed side by side in the lanes of vector registers, several times faster per message than
// one at a time; without it, one after another.
inline constexpr int kHashLanes = 16;
void DoubleSha256Lanes(const SpkiMessage* msgs, std::array<uint8_t, 32>* out);

// DoubleSha256 of kPairLanes messages at once, out[i] for msgs[i], where msgs[2i] and msgs[2i + 1]
// hold the same x (a point and its mirror): their first 59 bytes are equal, so the first block's
// rounds that read only those bytes run once per pair, and those that read only the fixed prefix
// once for all. Faster per message than DoubleSha256Lanes with AVX-512; without it, one after
// another.
inline constexpr int kPairLanes = 2 * kHashLanes;
void DoubleSha256Pairs(const SpkiMessage* msgs, std::array<uint8_t, 32>* out);

// Sixteen pairs of candidates (a point and its mirror) as big-endian 32-bit words of their
// coordinates, laid out as 16-lane vectors so that the hash reads them without gathering or
// byte swapping: x[k][j] is word k (bytes 4k to 4k + 3) of pair j's x; y[h][k][2i] and
// y[h][k][2i + 1] are word k of the y of pair 8h + i and of its mirror's. Candidate 16h + l is
// lane l of half h: pair 8h + l / 2, the mirror when l is odd.
struct alignas(64) PairWords {
  uint32_t x[8][16];
  uint32_t y[2][8][16];
};
inline constexpr int kPairWordsCandidates = 32;

// The message of candidate c (0 to 31) of words.
void MessageOfPairWords(const PairWords& words, int c, SpkiMessage& msg);

// The search's test of 32 candidates, AVX-512 only: of the candidates whose bit is set in
// `valid`, those (bit c for candidate c) whose double hash has at least `zeros` (0 to 24)
// trailing zero bits in bytes 28 to 30 read as one big-endian number, the bytes that decide the
// difficulty unless all three are zero (such a candidate is always among them). Only those bytes
// of each digest are computed, so every candidate returned must be hashed again in full.
// best[h] is the highest lowest set bit of (bytes 28 to 30) | 2^24 among the valid candidates of
// half h (0 when there are none), which gives the best difficulty among them unless those bytes
// are all zero.
uint32_t TestPairWordsAvx512(const PairWords& words, uint32_t valid, int zeros, uint32_t best[2]);

// The implementations behind DoubleSha256, DoubleSha256Lanes and DoubleSha256Pairs, for tests and
// benchmarks. The SHA-extension one may be called only when HasShaExtensions() is true, the AVX-512
// one only when HasAvx512() is.
bool HasShaExtensions();
bool HasAvx512();
void DoubleSha256LanesAvx512(const SpkiMessage* msgs, std::array<uint8_t, 32>* out);
void DoubleSha256PairsAvx512(const SpkiMessage* msgs, std::array<uint8_t, 32>* out);
void DoubleSha256PairsShaExt(const SpkiMessage* msgs, std::array<uint8_t, 32>* out);
void DoubleSha256PairsPortable(const SpkiMessage* msgs, std::array<uint8_t, 32>* out);
void DoubleSha256Portable(const SpkiMessage& msg, std::span<uint8_t, 32> out);
void DoubleSha256ShaExt(const SpkiMessage& msg, std::span<uint8_t, 32> out);

// The hashes a search path calls: one message, kHashLanes messages and kPairLanes messages in
// pairs, as above. The AVX-512 paths (ifma, avx512) hash many messages in vector lanes; sha and
// portable hash them one after another with the SHA extensions or in plain C++.
struct SpkiHasher {
  SearchPath path;
  void (*one)(const SpkiMessage& msg, std::span<uint8_t, 32> out);
  void (*lanes)(const SpkiMessage* msgs, std::array<uint8_t, 32>* out);
  void (*pairs)(const SpkiMessage* msgs, std::array<uint8_t, 32>* out);
};
// The hashes of the path, which must be one this CPU runs (SearchPathAvailable).
const SpkiHasher& SpkiHasherFor(SearchPath path);

}  // namespace moxel::crypto::p256
