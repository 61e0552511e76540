/*
 * Turns an identity and a Config into lists of peer checks, and those lists into TLS
 * configurations. NewOptions creates the options and hands them to configure, which must load the
 * whitelist and open the revocation database before the extension handlers are built, since the
 * handlers are given both through ExtensionOptions. Later, tlsConfig joins the chain checks, the
 * caller's extra checks and the list of one side into a single function that serves both verify
 * callbacks.
 */
#include "tlsopts/options.h"

#include "crypto/pem.h"
#include "extensions/extension.h"
#include "fpath/fpath.h"
#include "identity/revocation_db.h"
#include "metrics/registry.h"
#include "tlsopts/internal/checks.h"
#include "tlsopts/internal/whitelist.h"

namespace moxel::tlsopts {
namespace {

using RawCerts = std::vector<std::vector<uint8_t>>;

// The scope is looked up on the first call and reused after.
metrics::Scope& Mon() {
  static metrics::Scope& scope = metrics::Default().Scope("tlsopts");
  return scope;
}

// Node chains hold at least a leaf and a CA; checks after this one may read both.
Error VerifyChainLength(const RawCerts&,
                        const std::vector<std::vector<crypto::Certificate>>& chains) {
  // Only the first chain is counted, and no chain counts as 0: sizes 0 and 1 are refused, 2
  // passes.
  size_t n = chains.empty() ? 0 : chains[0].size();
  if (n < 2) {
    return ErrTLSOpts.New("peer chain has %d certificate(s); a node presents its leaf and its CA",
                          n);
  }
  return {};
}

// A check that the peer is the node with that ID.
PeerCertVerificationFunc verifyIdentity(const nodeid::NodeID& id) {
  // The ID is captured by value, because the check outlives the reference it was made from.
  return [id](const RawCerts&, extensions::Chains chains) -> Error {
    auto task = Mon().Task("verifyIdentity");
    if (chains.empty()) return task.Done(ErrTLSOpts.New("peer ID did not match requested ID"));
    auto peer = identity::PeerIdentityFromChain(chains[0]);
    if (!peer) return task.Done(peer.error());
    if (peer->ID != id) return task.Done(ErrTLSOpts.New("peer ID did not match requested ID"));
    return task.Done();
  };
}

// The extension handlers' settings from the options (whitelist, database, versions).
extensions::Options ExtensionOptions(const Options& o) {
  return extensions::Options{o.PeerCAWhitelist, o.RevDB, o.Config.PeerIDVersions};
}

// Builds the handlers of the factories and adds one check running them to both sides.
void handleExtensions(Options& o, const extensions::HandlerFactories& factories) {
  if (factories.List().empty()) return;
  // Held by shared pointer, so the copies of the check on both sides and in each TLS configuration
  // use one handler map.
  auto handlers = std::make_shared<const extensions::HandlerFuncMap>(
      factories.WithOptions(ExtensionOptions(o)));
  o.VerificationFuncs->Add({[handlers](const RawCerts&, extensions::Chains chains) -> Error {
    // An empty list passes here because VerifyChainLength already refuses it.
    if (chains.empty()) return {};
    return NewExtensionsMap(chains[0]).HandleExtensions(*handlers, chains);
  }});
}

// Fills the options: whitelist, revocation database, extension handlers, then the certificate.
Error configure(Options& o) {
  if (o.Config.UsePeerCAWhitelist) {
    std::string text;
    // A named file replaces the built-in list; the two are not merged.
    if (!o.Config.PeerCAWhitelistPath.empty()) {
      auto file = fpath::ReadFile(o.Config.PeerCAWhitelistPath);
      if (!file) {
        return ErrTLSOpts.New("unable to find whitelist file %v: %v", o.Config.PeerCAWhitelistPath,
                              file.error());
      }
      text = std::move(*file);
    } else {
      text = std::string(kDefaultPeerCAWhitelist);
    }
    auto certs = crypto::CertsFromPEM({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    if (!certs) return ErrTLSOpts.Wrap(certs.error());
    o.PeerCAWhitelist = std::move(*certs);
    o.VerificationFuncs->ClientAdd({certs::VerifyCAWhitelist(o.PeerCAWhitelist)});
  }

  if (o.Config.Extensions.Revocation) {
    auto db = identity::NewRevocationDB(o.Config.RevocationDBURL);
    if (!db) return db.error();
    o.RevDB = std::move(*db);
  }

  handleExtensions(o, extensions::AllHandlers());

  if (o.RevDB) {
    // The handlers above consult the database only for a chain that carries a revocation. A
    // revocation this node filed itself (revoke-peer) must refuse the peer's chain whether or
    // not the chain carries one.
    auto check = extensions::RevocationCheckHandler().NewHandlerFunc(ExtensionOptions(o));
    o.VerificationFuncs->Add({[check](const RawCerts&, extensions::Chains chains) -> Error {
      if (chains.empty()) return {};
      // Chains that carry a revocation are left to the handlers above. The rest get the check with
      // an empty extension, on both sides.
      if (NewExtensionsMap(chains[0]).Entries().contains(extensions::RevocationExtID)) return {};
      return ErrTLSOpts.Wrap(check(crypto::Extension{}, chains));
    }});
  }

  if (o.Config.Extensions.WhitelistSignedLeaf) {
    // The handlers above judge a signed-leaf extension only where one is present; here a client
    // leaf must carry one, valid against the whitelist.
    auto signed_leaf =
        extensions::CAWhitelistSignedLeafHandler().NewHandlerFunc(ExtensionOptions(o));
    o.VerificationFuncs->ServerAdd(
        {[signed_leaf](const RawCerts&, extensions::Chains chains) -> Error {
          // Reading the leaf without a test relies on VerifyChainLength standing earlier in the
          // list that tlsConfig builds.
          const crypto::Certificate& leaf = chains[0][0];
          for (const auto& ext : leaf.Extensions()) {
            // The first signed-leaf extension decides; later ones are not looked at.
            if (ext.id == extensions::SignedCertExtID)
              return ErrTLSOpts.Wrap(signed_leaf(ext, chains));
          }
          return ErrTLSOpts.New("client leaf has no signed certificate extension");
        }});
  }

  auto cert = certs::TLSCert(o.Ident->RawChain(), o.Ident->Leaf, o.Ident->Key);
  if (!cert) return cert.error();
  o.Cert = std::make_shared<const certs::TLSCertificate>(std::move(*cert));
  return {};
}

// The configuration for one side: the chain checks, then the extra checks, then the side's list.
rpc::TLSConfig tlsConfig(const Options& o, bool server,
                         std::vector<PeerCertVerificationFunc> extra) {
  // These two come first because later checks index into the chain. A client configuration for a
  // known ID, with whitelist and revocation on and at least one handler factory, ends with these
  // 2, the ID check, the whitelist, the handlers and the database check: 6 in all.
  std::vector<PeerCertVerificationFunc> checks = {certs::VerifyPeerCertChains, VerifyChainLength};
  for (auto& f : extra) {
    if (f) checks.push_back(std::move(f));
  }
  const auto& side = server ? o.VerificationFuncs->Server() : o.VerificationFuncs->Client();
  checks.insert(checks.end(), side.begin(), side.end());
  auto verify = certs::VerifyPeerFunc(std::move(checks));

  rpc::TLSConfig cfg;
  cfg.certificate_chain = o.Cert->Certificate;
  cfg.private_key = o.Cert->PrivateKey;
  // Raw certificates alone go in here, with no parsed chain; the second callback passes a chain
  // that is already parsed, as the only entry, chains[0].
  cfg.verify_peer = [verify](const rpc::RawCerts& raw) -> Error { return verify(raw, {}); };
  cfg.verify_peer_chain = [verify](const rpc::RawCerts& raw,
                                   const std::vector<crypto::Certificate>& chain) -> Error {
    return verify(raw, {chain});
  };
  cfg.require_client_cert = server;
  return cfg;
}

}  // namespace

std::vector<PeerCertVerificationFunc> VerificationFuncs::removeNils(
    std::vector<PeerCertVerificationFunc> funcs) {
  std::vector<PeerCertVerificationFunc> kept;
  for (auto& f : funcs) {
    if (f) kept.push_back(std::move(f));
  }
  return kept;
}

void VerificationFuncs::ClientAdd(std::vector<PeerCertVerificationFunc> funcs) {
  for (auto& f : removeNils(std::move(funcs))) client_.push_back(std::move(f));
}

void VerificationFuncs::ServerAdd(std::vector<PeerCertVerificationFunc> funcs) {
  for (auto& f : removeNils(std::move(funcs))) server_.push_back(std::move(f));
}

void VerificationFuncs::Add(std::vector<PeerCertVerificationFunc> funcs) {
  // The client list gets a copy and the server list the original; moving first would leave nothing
  // to add to the other.
  ClientAdd(funcs);
  ServerAdd(std::move(funcs));
}

ExtensionMap NewExtensionsMap(std::span<const crypto::Certificate> chain) {
  ExtensionMap m;
  for (const auto& cert : chain) {
    // Walks from leaf to root and overwrites: if certificates 0 and 1 both carry an extension, the
    // entry from 1 stays.
    for (const auto& ext : cert.Extensions()) m.entries_[ext.id] = ext;
  }
  return m;
}

Error ExtensionMap::HandleExtensions(const extensions::HandlerFuncMap& handlers,
                                     extensions::Chains chains) const {
  // Entries run in string order of their identifiers, not in chain order.
  for (const auto& [id, ext] : entries_) {
    auto it = handlers.find(id);
    // An extension with no handler is skipped, not refused.
    if (it == handlers.end()) continue;
    for (const auto& handle : it->second) {
      if (Error err = handle(ext, chains)) return ErrTLSOpts.Wrap(err);
    }
  }
  return {};
}

rpc::TLSConfig Options::ClientTLSConfig(const nodeid::NodeID& id) const {
  return tlsConfig(*this, false, {verifyIdentity(id)});
}

rpc::TLSConfig Options::ServerTLSConfig() const { return tlsConfig(*this, true, {}); }

Result<rpc::DialOption> Options::DialOption(const nodeid::NodeID& id) const {
  // A zero ID is an error rather than a dial without the ID check; that takes a deliberate
  // DialUnverifiedIDOption.
  if (id.IsZero()) return Fail(ErrTLSOpts.New("no ID specified for DialOption"));
  auto creds = rpc::NewTLS(ClientTLSConfig(id));
  if (!creds) return Fail(creds.error());
  return rpc::WithTransportCredentials(*creds);
}

Result<rpc::DialOption> Options::DialUnverifiedIDOption() const {
  // Only the ID check is left out; the chain checks and the client list still run.
  auto creds = rpc::NewTLS(tlsConfig(*this, false, {}));
  if (!creds) return Fail(creds.error());
  return rpc::WithTransportCredentials(*creds);
}

Result<std::shared_ptr<rpc::TransportCredentials>> Options::ServerOption() const {
  return rpc::NewTLS(ServerTLSConfig());
}

Result<std::shared_ptr<Options>> NewOptions(std::shared_ptr<const identity::FullIdentity> ident,
                                            const Config& config) {
  auto opts = std::make_shared<Options>();
  opts->Config = config;
  opts->Ident = std::move(ident);
  // Must exist before configure, which adds checks through this pointer.
  opts->VerificationFuncs = std::make_shared<tlsopts::VerificationFuncs>();
  // On failure the half-filled options are dropped, so callers get complete ones or an error.
  if (Error err = configure(*opts)) return Fail(err);
  return opts;
}

}  // namespace moxel::tlsopts
