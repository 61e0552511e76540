/*
 * Encodes certificate chains as PEM through a Writer; ChainBytes runs WriteChain over a
 * BytesWriter, so both share the same empty check and output.
 */
#include "certs/chain.h"

#include "crypto/pem.h"

namespace moxel::certs {

Error WriteChain(Writer& w, std::span<const crypto::Certificate> chain) {
  if (chain.empty()) return Error::Msg("expected at least one certificate for writing");
  for (size_t i = 0; i < chain.size(); i++) {
    // A one-element view, so the certificate is not copied.
    if (Error err = crypto::WriteCertPEM(w, chain.subspan(i, 1))) return err;
  }
  return Error();
}

Result<std::vector<uint8_t>> ChainBytes(std::span<const crypto::Certificate> chain) {
  std::vector<uint8_t> out;
  BytesWriter w(out);
  if (Error err = WriteChain(w, chain)) return Fail(err);
  return out;
}

}  // namespace moxel::certs
