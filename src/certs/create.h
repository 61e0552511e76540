// Building and signing certificates.
//
// CreateCertificate makes an X.509 v3 certificate for a public key from a template, signed by a
// private key, with the issuer taken from the issuing certificate's subject. The extensions are,
// in order: key usage (critical), extended key usage, basic constraints (critical), then the
// template's ExtraExtensions and after them its Extensions. The signature algorithm follows the
// signing key: ecdsa-with-SHA256 for ECDSA, sha256WithRSAEncryption for RSA. The result is parsed
// back from the DER produced. Thread-safe; the template is not changed.
#pragma once

#include "base/error.h"
#include "certs/template.h"
#include "crypto/certificate.h"
#include "crypto/key.h"

namespace moxel::certs {

// A signing key other than ECDSA or RSA fails with "can't sign certificate with signer key of
// type %T".
Result<crypto::Certificate> CreateCertificate(const crypto::PublicKey& key,
                                              const crypto::PrivateKey& signer,
                                              const Template& tmpl,
                                              const crypto::Certificate& issuer);
// As above with a template as the issuer (its subject is the issuer name).
Result<crypto::Certificate> CreateCertificate(const crypto::PublicKey& key,
                                              const crypto::PrivateKey& signer,
                                              const Template& tmpl, const Template& issuer);
// The template signed by key and certifying key's public half, with itself as issuer.
Result<crypto::Certificate> CreateSelfSignedCertificate(const crypto::PrivateKey& key,
                                                        const Template& tmpl);

}  // namespace moxel::certs
