// The pieces that Options assembles its peer checks from; private to tlsopts and its tests.
// Both types are filled on one thread and then only read.
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "certs/verify.h"
#include "crypto/certificate.h"
#include "extensions/handlers.h"

namespace moxel::tlsopts {

using PeerCertVerificationFunc = certs::PeerCertVerificationFunc;

// The extra checks of each side: client (run on the chains of servers this side dials) and
// server (run on the chains of clients it accepts). Null checks are never stored. A TLS
// configuration copies the lists when it is built; later additions do not reach it.
class VerificationFuncs {
 public:
  const std::vector<PeerCertVerificationFunc>& Client() const { return client_; }
  const std::vector<PeerCertVerificationFunc>& Server() const { return server_; }
  // Appends the non-null checks, in order, to one list.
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
  // The extensions by dotted identifier.
  const std::map<std::string, crypto::Extension, std::less<>>& Entries() const { return entries_; }

 private:
  friend ExtensionMap NewExtensionsMap(std::span<const crypto::Certificate> chain);
  std::map<std::string, crypto::Extension, std::less<>> entries_;
};

// The map of a chain, leaf first.
ExtensionMap NewExtensionsMap(std::span<const crypto::Certificate> chain);

}  // namespace moxel::tlsopts
