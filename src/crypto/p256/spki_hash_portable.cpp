// The key hash in plain C++, which every CPU runs.
#include <cstring>

#include "crypto/p256/spki_hash.h"
#include "crypto/p256/spki_hash_common.h"

namespace moxel::crypto::p256 {
namespace {

using namespace spki_internal;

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

void StoreDigest(const uint32_t state[8], std::span<uint8_t, 32> out) {
  for (int i = 0; i < 8; i++) {
    out[4 * i] = static_cast<uint8_t>(state[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state[i]);
  }
}

}  // namespace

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

void DoubleSha256PairsPortable(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  for (int l = 0; l < kPairLanes; l++) DoubleSha256Portable(msgs[l], out[l]);
}

}  // namespace moxel::crypto::p256
