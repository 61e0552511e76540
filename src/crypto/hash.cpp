#include "crypto/hash.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "crypto/ossl.h"

namespace moxel::crypto {
namespace {

// Fetching the algorithm and making a context on every call would cost more than hashing a
// public key, so both are made once: the algorithm per process, the context per thread.
const EVP_MD* Sha256Md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

EVP_MD_CTX* ThreadContext() {
  thread_local ossl::MdCtxPtr ctx(EVP_MD_CTX_new());
  return ctx.get();
}

void Sha256Into(std::span<const uint8_t> data, uint8_t* out) {
  EVP_MD_CTX* ctx = ThreadContext();
  unsigned int len = 0;
  // SHA-256 in the default provider fails only when memory is exhausted; there is no sensible
  // digest to return then.
  if (ctx == nullptr || Sha256Md() == nullptr ||
      EVP_DigestInit_ex2(ctx, Sha256Md(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx, data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx, out, &len) != 1) {
    std::abort();
  }
}

}  // namespace

Digest Sha256(std::span<const uint8_t> data) {
  Digest d;
  Sha256Into(data, d.data());
  return d;
}

Digest DoubleSha256(std::span<const uint8_t> data) {
  Digest first = Sha256(data);
  return Sha256(first);
}

}  // namespace moxel::crypto
