/*
 * Makes the checks that run on a peer's certificate extensions and groups them by identifier. Each
 * factory function copies what it needs from Options into a closure, so a handler does not depend
 * on the Options object staying alive. WithOptions turns the registered factories into a map of
 * such closures. The two revocation handlers share an identifier and a database, and the check has
 * to run before the update.
 */
#include "extensions/handlers.h"

#include "certs/public_key_hash.h"
#include "crypto/sign.h"
#include "extensions/errors.h"
#include "extensions/extension.h"
#include "nodeid/errors.h"
#include "nodeid/version.h"

namespace moxel::extensions {
namespace {

// The first chain, which must reach the position a handler reads.
Result<std::span<const crypto::Certificate>> FirstChain(Chains chains, size_t need) {
  // The revocation handlers ask for 2, the leaf at index 0 and its CA at index 1, so a lone leaf
  // fails there. Later chains are not looked at.
  if (chains.empty() || chains.front().size() < need) {
    return Fail(Error.New("peer chain too short: need %d certificates", need));
  }
  return std::span<const crypto::Certificate>(chains.front());
}

HandlerFunc SignedLeaf(const Options& opts) {
  return [whitelist = opts.PeerCAWhitelist](const crypto::Extension& ext,
                                            Chains chains) -> moxel::Error {
    // An absent whitelist is reported as such; one that is present but empty falls through the
    // loop to ErrVerifyCASignedLeaf.
    if (!whitelist) return Error.Msg("no whitelist provided");
    if (ext.value.empty()) return Error.Msg("empty signed certificate extension");
    auto chain = FirstChain(chains, 1);
    if (!chain) return chain.error();
    auto tbs = chain->front().RawTBSCertificate();
    for (const crypto::Certificate& ca : *whitelist) {
      // An Error is true on failure, so the negation means this CA's key verified the signature. A
      // failure of any kind just moves on to the next CA.
      if (!crypto::HashAndVerifySignature(ca.Key(), tbs, ext.value)) return {};
    }
    return ErrVerifyCASignedLeaf;
  };
}

HandlerFunc RevocationCheck(const Options& opts) {
  return [db = opts.RevDB](const crypto::Extension&, Chains chains) -> moxel::Error {
    if (!db) return {};
    auto chain = FirstChain(chains, 2);
    if (!chain) return chain.error();
    auto stored = db->Get(Context::Background(), *chain);
    // A failed lookup refuses the chain, whereas a lookup that finds no revocation accepts it.
    if (!stored) return Error.Wrap(stored.error());
    if (!stored->has_value()) return {};
    const std::vector<uint8_t>& revoked = (*stored)->KeyHash;
    for (const crypto::Certificate* cert : {&(*chain)[1], &(*chain)[0]}) {
      auto hash = certs::DoubleSHA256PublicKey(cert->Key());
      if (!hash) return hash.error();
      // Lengths are compared too, so a stored hash that is merely a prefix of the computed one
      // does not match.
      if (std::equal(revoked.begin(), revoked.end(), hash->begin(), hash->end())) {
        return ErrRevokedCert;
      }
    }
    return {};
  };
}

HandlerFunc RevocationUpdate(const Options& opts) {
  return [db = opts.RevDB](const crypto::Extension& ext, Chains chains) -> moxel::Error {
    if (!db) return {};
    auto chain = FirstChain(chains, 2);
    if (!chain) return chain.error();
    moxel::Error err = db->Put(Context::Background(), *chain, ext);
    // A peer hands over the revocation it carries on every handshake, and after the first it is
    // the one already stored (or an older one). Nothing is stored then, and the chain stands:
    // the check has already judged it against the revocation known before.
    if (err && err.Class() == ErrRevocationTimestamp.Class() &&
        err.Message() == ErrRevocationTimestamp.Message()) {
      // The class alone would not single this error out, since ErrUniqueExtensions and others
      // share it; hence the message is compared as well.
      return {};
    }
    return err;
  };
}

HandlerFunc IDVersion(const Options& opts) {
  return [versions = opts.PeerIDVersions](const crypto::Extension& ext, Chains) -> moxel::Error {
    // The version is the first byte of the value, so an empty value has to be refused before it is
    // read.
    if (ext.value.empty()) {
      return nodeid::ErrVersion.Msg("identity version extension has no value");
    }
    return nodeid::IDVersionInVersions(ext.value[0], versions);
  };
}

}  // namespace

HandlerFactory NewHandlerFactory(std::string id, HandlerFactoryFunc func) {
  return HandlerFactory(std::move(id), std::move(func));
}

void HandlerFactories::Register(std::initializer_list<HandlerFactory> factories) {
  factories_.insert(factories_.end(), factories.begin(), factories.end());
}

HandlerFuncMap HandlerFactories::WithOptions(const Options& opts) const {
  HandlerFuncMap out;
  // Two factories with one identifier end up in one list: for RevocationExtID in the default set,
  // the check and then the update.
  for (const HandlerFactory& f : factories_) out[f.ID()].push_back(f.NewHandlerFunc(opts));
  return out;
}

const HandlerFactory& CAWhitelistSignedLeafHandler() {
  static const HandlerFactory f(std::string(SignedCertExtID), SignedLeaf);
  return f;
}

const HandlerFactory& RevocationCheckHandler() {
  static const HandlerFactory f(std::string(RevocationExtID), RevocationCheck);
  return f;
}

const HandlerFactory& RevocationUpdateHandler() {
  static const HandlerFactory f(std::string(RevocationExtID), RevocationUpdate);
  return f;
}

const HandlerFactory& IDVersionHandler() {
  static const HandlerFactory f(std::string(IdentityVersionExtID), IDVersion);
  return f;
}

const HandlerFactories& AllHandlers() {
  static const HandlerFactories all = [] {
    HandlerFactories h;
    // Check before update: the chain is judged by what the database held earlier, and a refusal
    // can come before its own revocation is stored.
    h.Register({CAWhitelistSignedLeafHandler(), RevocationCheckHandler(), RevocationUpdateHandler(),
                IDVersionHandler()});
    return h;
  }();
  return all;
}

}  // namespace moxel::extensions
