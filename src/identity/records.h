// Identity records: certificate authorities and identities, with or without their keys.
//
// A CA record holds the CA certificate, the certificates above it (RestChain, empty for a
// self-signed CA) and its node ID; an identity record holds a leaf certificate signed by the
// CA, the CA certificate and the rest chain. The node ID always comes from the CA certificate.
// "Full" records also hold a private key: the CA's, or the leaf's. Certificates are shared
// handles, so a record made from another shares its certificate objects.
//
// Records are plain values and are not locked: read them from several threads, change them
// from one. AddExtension and the Revoke operations change a record in place.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/certificate.h"
#include "crypto/key.h"
#include "nodeid/node_id.h"

namespace moxel::identity {

using CertChain = std::vector<crypto::Certificate>;
using RawCerts = std::vector<std::vector<uint8_t>>;

struct FullIdentity;

// A CA without its private key.
struct PeerCertificateAuthority {
  CertChain RestChain;
  crypto::Certificate Cert;
  nodeid::NodeID ID;

  // Cert followed by RestChain.
  CertChain Chain() const;
  RawCerts RawChain() const;
  RawCerts RawRestChain() const;
};

// A CA with its private key.
struct FullCertificateAuthority {
  CertChain RestChain;
  crypto::Certificate Cert;
  nodeid::NodeID ID;
  crypto::PrivateKey Key;

  // Cert followed by RestChain.
  CertChain Chain() const;
  // The DER bytes of Chain(), in order.
  RawCerts RawChain() const;
  // The DER bytes of RestChain, in order (empty for a self-signed CA).
  RawCerts RawRestChain() const;
  // The same CA without its key.
  PeerCertificateAuthority PeerCA() const;
  // The identity version that Cert declares.
  Result<nodeid::IDVersion> Version() const;

  // A new identity issued by this CA: a fresh leaf key and a leaf certificate carrying the
  // extensions (copied, not critical) after the standard ones.
  Result<FullIdentity> NewIdentity(std::span<const crypto::Extension> exts = {}) const;
  // A copy of cert signed by this CA (issuer Cert, key Key), keeping cert's own public key and
  // its other fields.
  Result<crypto::Certificate> Sign(const crypto::Certificate& cert) const;
  // Puts the extensions in front of the CA certificate's extensions by re-signing it. Only a
  // self-signed CA can do so; on failure the CA is unchanged.
  moxel::Error AddExtension(std::span<const crypto::Extension> exts);
  // Re-signs the CA certificate with a revocation of its own key in front of its extensions,
  // in place of any earlier revocation it carried.
  moxel::Error Revoke();
};

// An identity without its private key.
struct PeerIdentity {
  CertChain RestChain;
  crypto::Certificate CA;
  crypto::Certificate Leaf;
  nodeid::NodeID ID;

  // Leaf, CA, then RestChain.
  CertChain Chain() const;
  RawCerts RawChain() const;
  RawCerts RawRestChain() const;
};

// An identity with its leaf's private key.
struct FullIdentity {
  CertChain RestChain;
  crypto::Certificate CA;
  crypto::Certificate Leaf;
  nodeid::NodeID ID;
  crypto::PrivateKey Key;

  // Leaf, CA, then RestChain.
  CertChain Chain() const;
  // The DER bytes of Chain(), in order.
  RawCerts RawChain() const;
  // The DER bytes of RestChain, in order.
  RawCerts RawRestChain() const;
  // The same identity without its key.
  identity::PeerIdentity PeerIdentity() const;
  // The identity version that the CA certificate declares.
  Result<nodeid::IDVersion> Version() const;
};

// An identity together with the CA that issued it; both are shared with whoever made it, so
// Revoke is seen through every handle.
struct ManageableFullIdentity {
  std::shared_ptr<FullIdentity> Identity;
  std::shared_ptr<FullCertificateAuthority> CA;

  CertChain Chain() const { return Identity->Chain(); }
  RawCerts RawChain() const { return Identity->RawChain(); }
  RawCerts RawRestChain() const { return Identity->RawRestChain(); }
  identity::PeerIdentity PeerIdentity() const { return Identity->PeerIdentity(); }
  Result<nodeid::IDVersion> Version() const { return Identity->Version(); }

  // Replaces the leaf and its key by new ones whose certificate carries the revocation of the
  // current leaf's key, signed by the CA. On failure the identity is unchanged.
  moxel::Error Revoke();
};

ManageableFullIdentity NewManageableFullIdentity(std::shared_ptr<FullIdentity> identity,
                                                 std::shared_ptr<FullCertificateAuthority> ca);

// An identity from a PEM chain (leaf, CA, rest). Fewer than two certificates fail with
// ErrChainLength "identity chain does not contain a CA certificate".
Result<PeerIdentity> PeerIdentityFromPEM(std::span<const uint8_t> chain_pem);
// As PeerIdentityFromPEM, plus the leaf key from its PEM block.
Result<FullIdentity> FullIdentityFromPEM(std::span<const uint8_t> chain_pem,
                                         std::span<const uint8_t> key_pem);
// An identity from parsed certificates, leaf first (as a peer presents them).
Result<PeerIdentity> PeerIdentityFromChain(std::span<const crypto::Certificate> chain);

// Fails unless key is the private key of cert's public key: a key used to sign for a
// certificate, or saved beside one, that is not its own would make certificates that fit
// nothing. The error names both files: "the key in \"<key_path>\" does not belong to the
// certificate in \"<cert_path>\"" (identity error class).
moxel::Error CheckKeyOf(const crypto::Certificate& cert, const crypto::PrivateKey& key,
                        const std::string& cert_path, const std::string& key_path);

}  // namespace moxel::identity
