// Error classes and errors of the extensions module.
//
// `Error` is the general class of the module ("extension error"); the revocation classes mark
// failures of revocation processing and of the revocation database. The error values below are
// immutable and may be returned from any thread.
#pragma once

#include "base/error.h"

namespace moxel::extensions {

inline constexpr ErrorClass Error{"extension error"};
inline constexpr ErrorClass ErrRevocation{"revocation processing error"};
inline constexpr ErrorClass ErrRevocationDB{"revocation database error"};

// The leaf's signed-certificate extension was not made by any whitelisted CA.
inline const moxel::Error ErrVerifyCASignedLeaf =
    Error.Msg("leaf not signed by any CA in the whitelist");
// Two extensions share one identifier.
inline const moxel::Error ErrUniqueExtensions = Error.Msg("extensions are not unique");
// The chain carries a key that a stored revocation names.
inline const moxel::Error ErrRevokedCert =
    ErrRevocation.Msg("a certificate in the chain is revoked");
// A revocation is not newer than the one already known for its CA.
inline const moxel::Error ErrRevocationTimestamp =
    Error.Msg("revocation timestamp is not newer than last known revocation");

}  // namespace moxel::extensions
