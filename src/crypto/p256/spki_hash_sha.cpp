// The key hash with the SHA extensions, one message at a time.
#include "crypto/p256/spki_hash.h"

#if defined(__x86_64__)
#include "crypto/p256/spki_hash_sha.h"
#endif

namespace moxel::crypto::p256 {

#if defined(__x86_64__)

MOXEL_SHA_TARGET void DoubleSha256ShaExt(const SpkiMessage& msg, std::span<uint8_t, 32> out) {
  spki_internal::ShaExtDoubleHash h;
  h.First(msg);
  h.Second(msg);
  h.Final(out.data());
}

#else

void DoubleSha256ShaExt(const SpkiMessage& msg, std::span<uint8_t, 32> out) {
  DoubleSha256Portable(msg, out);
}

#endif

void DoubleSha256PairsShaExt(const SpkiMessage* msgs, std::array<uint8_t, 32>* out) {
  for (int l = 0; l < kPairLanes; l++) DoubleSha256ShaExt(msgs[l], out[l]);
}

}  // namespace moxel::crypto::p256
