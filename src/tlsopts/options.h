// TLS options of one identity: the checks a node applies to its peers' chains, and the TLS
// configurations and RPC options that carry them.
//
// NewOptions builds Options once from a FullIdentity and a Config; afterwards they are only read,
// and any number of threads may build configurations from them and run handshakes with those at
// once. Each handshake judges the peer's chain in this order:
//   as client: signature chain, chain length, node ID (when dialled with one), CA whitelist
//              (when on), extension handlers;
//   as server: signature chain, chain length, extension handlers, signed leaf (when
//              Extensions.WhitelistSignedLeaf is on).
// A refused chain fails the handshake with an error that is not temporary.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/error.h"
#include "certs/tls_cert.h"
#include "crypto/certificate.h"
#include "extensions/revocation_db.h"
#include "identity/records.h"
#include "nodeid/node_id.h"
#include "rpc/client.h"
#include "rpc/credentials.h"
#include "tlsopts/config.h"

namespace moxel::tlsopts {

// "tlsopts error".
inline constexpr ErrorClass ErrTLSOpts{"tlsopts error"};

// The extra checks of each side (tlsopts/internal/checks.h).
class VerificationFuncs;

struct Options {
  // The settings the options were made from.
  tlsopts::Config Config;
  // The local identity, with its leaf's private key.
  std::shared_ptr<const identity::FullIdentity> Ident;
  // Null unless Extensions.Revocation is on; stays open as long as the options live.
  std::shared_ptr<extensions::RevocationDB> RevDB;
  // Absent unless UsePeerCAWhitelist is on; may be present and empty (then every server is
  // refused).
  std::optional<std::vector<crypto::Certificate>> PeerCAWhitelist;
  // The extra checks of each side, after the chain checks.
  std::shared_ptr<tlsopts::VerificationFuncs> VerificationFuncs;
  // The identity's chain (leaf, CA, rest) as DER, its parsed leaf and the leaf's key.
  std::shared_ptr<const certs::TLSCertificate> Cert;

  // A client configuration that also demands the peer be the node with that ID.
  rpc::TLSConfig ClientTLSConfig(const nodeid::NodeID& id) const;
  // A server configuration; clients must present a chain.
  rpc::TLSConfig ServerTLSConfig() const;
  // The security option for dialling the node with that ID; the zero ID fails with
  // "no ID specified for DialOption".
  Result<rpc::DialOption> DialOption(const nodeid::NodeID& id) const;
  // The security option for dialling without an ID check.
  Result<rpc::DialOption> DialUnverifiedIDOption() const;
  // The credentials for an RPC server.
  Result<std::shared_ptr<rpc::TransportCredentials>> ServerOption() const;
};

// Options for the identity: reads the whitelist, opens the revocation database and installs the
// checks the Config asks for. Fails with a "tlsopts error" for the whitelist, or with the
// database's or certificate's own error.
Result<std::shared_ptr<Options>> NewOptions(std::shared_ptr<const identity::FullIdentity> ident,
                                            const Config& config);

}  // namespace moxel::tlsopts
