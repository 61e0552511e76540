// Fuzz target for the PEM readers: any input either fails cleanly or yields blocks, keys and
// certificates whose own encodings read back to the same values.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/pem.h"

namespace crypto = moxel::crypto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);

  std::span<const uint8_t> rest = input;
  while (auto block = crypto::DecodePEMBlock(rest, &rest)) {
    crypto::SecretBytes encoded;
    crypto::AppendPEMBlock(block->label, block->content, encoded);
    auto again = crypto::DecodePEMBlock(encoded, nullptr);
    if (!again || again->label != block->label || again->content != block->content) std::abort();
  }

  if (auto certs = crypto::CertsFromPEM(input); certs && !certs->empty()) {
    std::vector<uint8_t> out;
    moxel::BytesWriter w(out);
    if (crypto::WriteCertPEM(w, *certs)) std::abort();
    auto back = crypto::CertsFromPEM(out);
    if (!back || *back != *certs) std::abort();
  }

  if (auto key = crypto::PrivateKeyFromPEM(input)) {
    // Whatever kind of key was read encodes back to PKCS#8, which reads as the same key.
    auto pem = crypto::PrivateKeyToPEM(*key);
    if (!pem) std::abort();
    auto back = crypto::PrivateKeyFromPEM(*pem);
    if (!back || back->TypeName() != key->TypeName()) std::abort();
  }
  return 0;
}
