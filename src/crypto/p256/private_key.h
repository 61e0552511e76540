// The key of a search hit as an OpenSSL key.
#pragma once

#include "base/error.h"
#include "crypto/key.h"
#include "crypto/p256/pow_search.h"

namespace moxel::crypto::p256 {

// The hit's private scalar imported into OpenSSL, together with the public point that OpenSSL
// computes from it afresh. That point must equal the hit's walked point; otherwise the hit is
// refused with ErrP256 and no key is made.
Result<PrivateKey> PrivateKeyFromHit(const Hit& hit);

}  // namespace moxel::crypto::p256
