/*
 * Derives a CA's node ID by hashing its public key and combining the hash with an identity
 * version. The certificate variant first takes the version from the certificate, then follows the
 * same path as the key variant.
 */
#include "identity/node_id.h"

#include "certs/public_key_hash.h"
#include "identity/errors.h"
#include "nodeid/errors.h"

namespace moxel::identity {

Result<nodeid::NodeID> NodeIDFromKey(const crypto::PublicKey& key,
                                     const nodeid::IDVersion& version) {
  auto hash = certs::DoubleSHA256PublicKey(key);
  if (!hash) return Fail(nodeid::ErrNodeID.Wrap(hash.error()));
  return nodeid::NewVersionedID(nodeid::NodeID(*hash), version);
}

Result<nodeid::NodeID> NodeIDFromCert(const crypto::Certificate& cert) {
  auto version = nodeid::IDVersionFromCert(cert);
  // Only a version failure gets this class here; hashing errors keep the class NodeIDFromKey gave
  // them.
  if (!version) return Fail(Error.Wrap(version.error()));
  return NodeIDFromKey(cert.Key(), *version);
}

}  // namespace moxel::identity
