// Error classes of certificates, chains and peer checks.
#pragma once

#include "base/error.h"

namespace moxel::certs {

inline constexpr ErrorClass ErrTLSTemplate{"tls template error"};
inline constexpr ErrorClass ErrVerifyPeerCert{"tls peer certificate verification error"};
inline constexpr ErrorClass ErrVerifyCertificateChain{
    "certificate chain signature verification failed"};
inline constexpr ErrorClass ErrVerifyCAWhitelist{"not signed by any CA in the whitelist"};
// Reading an identity file failed, whatever the cause.
inline constexpr ErrorClass ErrNotExist{"file or directory not found error"};

}  // namespace moxel::certs
