// TLS options of one identity: the peer checks and the TLS settings built from them.
//
// NewOptions turns a FullIdentity and a Config into Options: the peer CA whitelist (from a file
// or the built-in one), the revocation database, the extension handlers and the identity's TLS
// certificate. From Options come client and server TLS configurations and the RPC options that
// carry them. Every handshake judges the peer's chain in this order:
//   as client: signature chain, chain length, node ID (when dialled with one), CA whitelist
//              (when on), extension handlers;
//   as server: signature chain, chain length, extension handlers, signed leaf (when
//              Extensions.WhitelistSignedLeaf is on).
// Options are built once and then only read (Add/ClientAdd/ServerAdd excepted, before any
// configuration is built); the checks run concurrently on handshake threads.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "certs/tls_cert.h"
#include "certs/verify.h"
#include "crypto/certificate.h"
#include "extensions/handlers.h"
#include "identity/records.h"
#include "nodeid/node_id.h"
#include "rpc/client.h"
#include "rpc/credentials.h"
#include "tlsopts/config.h"

namespace moxel::tlsopts {

// "tlsopts error".
inline constexpr ErrorClass ErrTLSOpts{"tlsopts error"};

using PeerCertVerificationFunc = certs::PeerCertVerificationFunc;

// The extra checks of each side: client (run on the chains of servers this side dials) and
// server (run on the chains of clients it accepts). Null checks are never stored.
class VerificationFuncs {
 public:
  const std::vector<PeerCertVerificationFunc>& Client() const { return client_; }
  const std::vector<PeerCertVerificationFunc>& Server() const { return server_; }
  void ClientAdd(std::vector<PeerCertVerificationFunc> funcs);
  void ServerAdd(std::vector<PeerCertVerificationFunc> funcs);
  // Both lists, client first.
  void Add(std::vector<PeerCertVerificationFunc> funcs);

 private:
  static std::vector<PeerCertVerificationFunc> removeNils(std::vector<PeerCertVerificationFunc> f);
  std::vector<PeerCertVerificationFunc> client_, server_;
};

// The extensions of a chain by dotted identifier; where several certificates carry the same
// extension, the one nearest the root wins.
class ExtensionMap {
 public:
  // Runs, for every entry, the handlers filed under its identifier; the first handler error is
  // returned in the "tlsopts error" class.
  Error HandleExtensions(const extensions::HandlerFuncMap& handlers,
                         extensions::Chains chains) const;
  const std::map<std::string, crypto::Extension, std::less<>>& Entries() const { return entries_; }

 private:
  friend ExtensionMap NewExtensionsMap(std::span<const crypto::Certificate> chain);
  std::map<std::string, crypto::Extension, std::less<>> entries_;
};

ExtensionMap NewExtensionsMap(std::span<const crypto::Certificate> chain);

struct Options {
  tlsopts::Config Config;
  std::shared_ptr<const identity::FullIdentity> Ident;
  // Null unless Extensions.Revocation is on.
  std::shared_ptr<extensions::RevocationDB> RevDB;
  // Absent unless UsePeerCAWhitelist is on; may be present and empty.
  std::optional<std::vector<crypto::Certificate>> PeerCAWhitelist;
  std::shared_ptr<tlsopts::VerificationFuncs> VerificationFuncs;
  // The identity's chain (leaf, CA, rest) as DER and the leaf's key.
  std::shared_ptr<const certs::TLSCertificate> Cert;

  // The extension handlers' settings from these options (whitelist, database, versions).
  extensions::Options ExtensionOptions() const;

  // A client configuration that also demands the given node ID.
  rpc::TLSConfig ClientTLSConfig(const nodeid::NodeID& id) const;
  rpc::TLSConfig ServerTLSConfig() const;

  // The RPC security option for dialling the node with that ID; the zero ID fails with
  // "no ID specified for DialOption".
  Result<rpc::DialOption> DialOption(const nodeid::NodeID& id) const;
  // The RPC security option for dialling without an ID check.
  Result<rpc::DialOption> DialUnverifiedIDOption() const;
  // The credentials for an RPC server.
  Result<std::shared_ptr<rpc::TransportCredentials>> ServerOption() const;

  // Builds the handlers of the factories and adds one check running them to both sides.
  void handleExtensions(const extensions::HandlerFactories& factories);
  // The configuration for one side with the extra checks after the chain checks and before the
  // side's list.
  rpc::TLSConfig tlsConfig(bool server, std::vector<PeerCertVerificationFunc> extra) const;
  Error configure();
};

// Options for the identity; fails with configure's error.
Result<std::shared_ptr<Options>> NewOptions(std::shared_ptr<const identity::FullIdentity> ident,
                                            const Config& config);

// A check that the peer is the node with that ID.
PeerCertVerificationFunc verifyIdentity(const nodeid::NodeID& id);

}  // namespace moxel::tlsopts
