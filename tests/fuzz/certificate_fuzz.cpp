// Fuzz target for the DER readers: certificate parsing, the identity version it declares, and
// the ECDSA signature decoder. Any input fails cleanly or parses to a certificate that keeps
// exactly the input bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/certificate.h"
#include "crypto/hash.h"
#include "crypto/sign.h"
#include "nodeid/version.h"

namespace crypto = moxel::crypto;

namespace {

bool Within(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

const crypto::PublicKey& FixedKey() {
  static const crypto::PublicKey key = *crypto::PublicKeyFromPrivate(*crypto::GeneratePrivateKey());
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> input(data, size);
  crypto::Digest digest = crypto::Sha256(input);
  // The input as an ECDSA signature: a malformed one is an error, never a crash.
  if (!crypto::VerifySignatureWithoutHashing(FixedKey(), digest, input)) std::abort();

  auto cert = crypto::Certificate::Parse(input);
  if (!cert) return 0;
  auto raw = cert->Raw();
  if (raw.size() != size || !std::equal(raw.begin(), raw.end(), data)) std::abort();
  for (auto part : {cert->RawTBSCertificate(), cert->RawSubject(), cert->RawIssuer(),
                    cert->RawSubjectPublicKeyInfo(), cert->RawSerialNumber(), cert->Signature(),
                    cert->RawNotBefore(), cert->RawNotAfter()}) {
    if (!Within(part, raw)) std::abort();
  }
  (void)moxel::nodeid::IDVersionFromCert(*cert);
  (void)cert->CheckSignatureFrom(*cert);
  (void)crypto::HashAndVerifySignature(cert->Key(), cert->RawTBSCertificate(), cert->Signature());
  (void)cert->Subject();
  auto again = crypto::Certificate::Parse(raw);
  if (!again || !(*again == *cert) || again->Extensions() != cert->Extensions()) std::abort();
  return 0;
}
