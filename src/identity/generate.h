// The proof-of-work search for CA keys, and making CAs and identities from its results.
//
// A CA's node ID must reach a minimum difficulty; the only way there is to make keys until one
// does. GenerateKey runs that search on the calling thread, GenerateKeys on a pool of worker
// threads that call a callback with every key reaching the minimum; NewCA uses them to find a
// CA key, printing progress, and signs the CA certificate. Cancelling the context stops a search
// within one batch of attempts; its error is "context canceled" (or "context deadline exceeded")
// in the node ID class.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/writer.h"
#include "crypto/certificate.h"
#include "crypto/key.h"
#include "identity/records.h"
#include "nodeid/node_id.h"
#include "nodeid/version.h"

namespace moxel::identity {

struct GeneratedKey {
  crypto::PrivateKey Key;
  nodeid::NodeID ID;
};

// One attempt of the search: a fresh key of the version and the node ID of its public key.
// Errors carry the node ID class.
Result<GeneratedKey> GenerateAttempt(const nodeid::IDVersion& version);

// Searches on this thread until a key's node ID has at least min_difficulty, or the context is
// done. Errors carry the node ID class.
Result<GeneratedKey> GenerateKey(const Context& ctx, uint16_t min_difficulty,
                                 const nodeid::IDVersion& version);

// Called for every key found, from all workers at once: answers whether the search is done, or
// an error that ends it.
using GenerateCallback = std::function<Result<bool>(const GeneratedKey&)>;

// Runs `workers` (at least 1) searches at once, calling cb with each key found, until a callback
// answers done (ok is returned) or a search or callback fails (that first error is returned).
// All workers have stopped when it returns.
moxel::Error GenerateKeys(const Context& ctx, uint16_t min_difficulty, unsigned workers,
                          const nodeid::IDVersion& version, const GenerateCallback& cb);

// Attempts made since a worker's previous report and the highest difficulty among them; called
// by every worker at once, about once per batch of candidates.
using SearchProgress = std::function<void(uint64_t attempts, int best)>;

// As above, reporting the search's progress as it goes.
moxel::Error GenerateKeys(const Context& ctx, uint16_t min_difficulty, unsigned workers,
                          const nodeid::IDVersion& version, const GenerateCallback& cb,
                          const SearchProgress& progress);

// The most workers a search runs; more fail at once with ErrNodeID, before any is started.
inline constexpr unsigned kMaxSearchWorkers = 4096;

// The highest difficulty a node ID can show.
inline constexpr unsigned kMaxDifficulty = 255;

struct NewCAOptions {
  nodeid::IDVersionNumber VersionNumber = 0;
  uint16_t Difficulty = 0;
  // Worker threads; 0 is taken as 1.
  unsigned Concurrency = 0;
  std::optional<crypto::Certificate> ParentCert;
  std::optional<crypto::PrivateKey> ParentKey;
  // Where progress is written; nothing is written when absent.
  Writer* Logger = nullptr;
};

// Searches a CA key of at least opts.Difficulty and makes its certificate: self-signed, or
// signed by ParentKey with ParentCert as issuer and rest chain. Progress goes to opts.Logger:
// "Generating key with a minimum a difficulty of %d...", status lines that overwrite each other
// ("\rGenerated %d keys; best difficulty so far: %d", at most about 20 a second besides new
// bests), and "\nFound a key with difficulty %d!". Neither number in the status lines ever goes
// back; the last, written after every worker has stopped, counts every candidate examined.
Result<FullCertificateAuthority> NewCA(const Context& ctx, const NewCAOptions& opts);

// Where a command shows NewCA's progress. When standard output is a terminal, it is written
// there as it comes, each status line overwriting the last. Otherwise it goes to standard error
// as whole lines: a status line at most every kProgressLineInterval, and always the last one
// before the found line; standard output then holds only the command's results.
inline constexpr std::chrono::seconds kProgressLineInterval{3};
std::unique_ptr<Writer> SearchProgressOutput();

}  // namespace moxel::identity
