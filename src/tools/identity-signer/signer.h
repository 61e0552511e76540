// The stand-in certificate signing service.
//
// An Authority is the service's state: its root CA (which signs), its own TLS identity (a CA
// signed by the root and a leaf), the tokens it accepts and the store of tokens already used.
// Sign handles one "/node.Certificates/Sign" call: it accepts a listed token once, re-signs the
// caller's CA certificate (the second certificate of its TLS chain) with the root key, keeping
// serial, subject, key and extensions, and answers [signed CA, root]. Tokens are never logged
// or stored in the clear: the store keys are their SHA-256. Safe for concurrent calls.
//
// Each call is counted in the metrics scope "signer": calls, tokens spent, refusals by reason
// and a latency histogram (see kLatencyBounds).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "identity/records.h"
#include "log/logger.h"
#include "rpc/server.h"
#include "storage/update.h"
#include "tools/identity-signer/tokens.h"

namespace moxel::signer {

// The files of a signer directory.
struct Layout {
  explicit Layout(const std::string& dir);
  std::string root_cert, root_key, ca_cert, ca_key, ident_cert, ident_key, tokens_db;
};

// Makes the root CA and the service identity in dir; refuses to replace an existing root key,
// and replaces what an interrupted setup left without one.
Error Setup(const std::string& dir);

// The upper bounds, in seconds, of the buckets of the histogram "signer_call_latency_seconds"
// (each call from its arrival until its answer is sent or dropped).
inline constexpr double kLatencyBounds[] = {0.001, 0.005, 0.025, 0.1, 0.5, 2, 10};

// The tokens of the set that the token store at tokens_db has not seen spent, in order. A
// missing store has spent none. Reads the store without changing it; fails while a running
// serve holds it.
Result<std::vector<std::string>> UnspentTokens(const std::string& tokens_db,
                                               const std::set<std::string>& tokens);

class Authority {
 public:
  Authority(identity::FullCertificateAuthority root, std::set<std::string> tokens,
            std::unique_ptr<storage::UpdatableStore> used, log::Logger logger);
  ~Authority();

  // Replaces the accepted tokens; calls already past their token check are not affected.
  void SetTokens(std::set<std::string> tokens);

  // Refuses every call from now on with UNAVAILABLE, and waits up to `limit` for the calls
  // already accepted to be answered or dropped by the server. False when some are still out.
  bool Drain(std::chrono::steady_clock::duration limit);

  // The handler of "/node.Certificates/Sign": checks the token and signs, and returns the
  // answer with the step that spends the token. The server runs that step only as it sends
  // the answer, so a token is never spent on an answer the caller does not get.
  Result<rpc::Reply> Prepare(const rpc::Call& call, std::string_view request);
  // Prepare and commit at once, for callers without a server.
  Result<std::string> Sign(const rpc::Call& call, std::string_view request);

  // The call accounting behind Drain and the metrics, defined in signer.cpp.
  struct InFlight;
  struct Meters;

 private:
  // The steps of Prepare. Each refusal is counted by its reason, and those after the peer is
  // known are logged with its node ID.
  Result<crypto::Certificate> PeerCA(const rpc::Call& call) const;
  Error Refuse(const rpc::Call& call, const std::string& node, rpc::Code code, std::string_view why,
               std::string_view reason) const;
  Error CheckToken(const rpc::Call& call, const std::string& node, const std::string& token) const;
  Result<std::vector<uint8_t>> SignCA(const crypto::Certificate& ca, const std::string& node) const;
  // Spends the token filed under key, unless it was spent meanwhile.
  Error Spend(const std::string& key, const std::string& node, const std::string& peer) const;

  identity::FullCertificateAuthority root_;
  mutable std::mutex tokens_mu_;
  std::shared_ptr<const std::set<std::string>> tokens_;
  std::shared_ptr<InFlight> in_flight_;
  std::shared_ptr<Meters> meters_;
  std::unique_ptr<storage::UpdatableStore> used_;
  log::Logger log_;
};

}  // namespace moxel::signer
