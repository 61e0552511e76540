// The network's certificate extensions: their identifiers, adding them to certificates, and
// the revocation extension.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "crypto/certificate.h"
#include "crypto/key.h"

namespace moxel::extensions {

// A whitelisted CA's signature over the leaf's to-be-signed bytes.
inline constexpr std::string_view SignedCertExtID = "2.999.1.1";
// An encoded Revocation.
inline constexpr std::string_view RevocationExtID = "2.999.1.2";
// The identity version byte.
inline constexpr std::string_view IdentityVersionExtID = "2.999.2.1";

// Appends a copy of each extension, as not critical, to extra (the extra extensions of a
// certificate or template). If the identifiers of extra and exts together repeat, fails with
// ErrUniqueExtensions and leaves extra unchanged. Nothing is compared with extensions already
// encoded in a certificate.
moxel::Error AddExtraExtension(std::vector<crypto::Extension>& extra,
                               std::span<const crypto::Extension> exts);

// A revocation of cert's public key signed with ca_key, stamped with the current time, as a
// non-critical revocation extension.
Result<crypto::Extension> NewRevocationExt(const crypto::PrivateKey& ca_key,
                                           const crypto::Certificate& cert);

}  // namespace moxel::extensions
