// Node IDs of certificate authorities.
#pragma once

#include "base/error.h"
#include "crypto/certificate.h"
#include "crypto/key.h"
#include "nodeid/node_id.h"
#include "nodeid/version.h"

namespace moxel::identity {

// The node ID of a CA public key: its double SHA-256 with byte 31 set to the version number.
// An encoding failure is returned in the "node ID error" class.
Result<nodeid::NodeID> NodeIDFromKey(const crypto::PublicKey& key,
                                     const nodeid::IDVersion& version);

// The node ID of a CA certificate, at the identity version the certificate declares; a version
// failure is returned in the "identity error" class.
Result<nodeid::NodeID> NodeIDFromCert(const crypto::Certificate& cert);

}  // namespace moxel::identity
