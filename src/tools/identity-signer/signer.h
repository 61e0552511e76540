// The stand-in certificate signing service.
//
// An Authority is the service's state: its root CA (which signs), its own TLS identity (a CA
// signed by the root and a leaf), the tokens it accepts and the store of tokens already used.
// Sign handles one "/node.Certificates/Sign" call: it accepts a listed token once, re-signs the
// caller's CA certificate (the second certificate of its TLS chain) with the root key, keeping
// serial, subject, key and extensions, and answers [signed CA, root]. Tokens are never logged
// or stored in the clear: the store keys are their SHA-256. Safe for concurrent calls.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"
#include "identity/records.h"
#include "log/logger.h"
#include "rpc/server.h"
#include "storage/update.h"

namespace moxel::signer {

// The files of a signer directory.
struct Layout {
  explicit Layout(const std::string& dir);
  std::string root_cert, root_key, ca_cert, ca_key, ident_cert, ident_key, tokens_db;
};

// Makes the root CA and the service identity in dir; refuses to replace an existing root key,
// and replaces what an interrupted setup left without one.
Error Setup(const std::string& dir);

// The tokens of a token file: one per line, surrounding blanks ignored, empty lines and lines
// starting with '#' skipped.
Result<std::set<std::string>> ReadTokens(const std::string& path);

class Authority {
 public:
  Authority(identity::FullCertificateAuthority root, std::set<std::string> tokens,
            std::unique_ptr<storage::UpdatableStore> used, log::Logger logger);

  // The handler of "/node.Certificates/Sign": checks the token and signs, and returns the
  // answer with the step that spends the token. The server runs that step only as it sends
  // the answer, so a token is never spent on an answer the caller does not get.
  Result<rpc::Reply> Prepare(const rpc::Call& call, std::string_view request);
  // Prepare and commit at once, for callers without a server.
  Result<std::string> Sign(const rpc::Call& call, std::string_view request);

 private:
  identity::FullCertificateAuthority root_;
  std::set<std::string> tokens_;
  std::unique_ptr<storage::UpdatableStore> used_;
  log::Logger log_;
};

}  // namespace moxel::signer
