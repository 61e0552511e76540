// The revocation database: for each certificate authority, the newest revocation seen from it.
//
// Entries are keyed by the 32 bytes of the CA's node ID and hold the revocation extension's
// value bytes exactly as given. The store is chosen by URL: "kvfile://<path>" (an embedded store
// file, bucket "revocations", created when missing) or "redis://host:port?db=N[&password=P]".
// A RevocationDB may be used from any number of threads; checking that a revocation is newer
// than the stored one and storing it are one atomic step per CA, so of two concurrent puts for
// one CA the newer always stays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/certificate.h"
#include "extensions/revocation.h"
#include "extensions/revocation_db.h"
#include "identity/node_id.h"
#include "storage/update.h"

namespace moxel::identity {

class RevocationDB final : public extensions::RevocationDB {
 public:
  explicit RevocationDB(std::unique_ptr<storage::UpdatableStore> db) : DB(std::move(db)) {}

  std::unique_ptr<storage::UpdatableStore> DB;

  // The revocation stored for the chain's CA (position 1), or none. A chain of fewer than two
  // certificates is refused.
  Result<std::optional<extensions::Revocation>> Get(
      const Context& ctx, std::span<const crypto::Certificate> chain) override;
  // Stores ext's revocation under the node ID of the chain's CA after verifying its signature
  // with that CA's key; one that is not strictly newer than the stored one fails with
  // ErrRevocationTimestamp and changes nothing. A chain of fewer than two certificates is
  // refused.
  Error Put(const Context& ctx, std::span<const crypto::Certificate> chain,
            const crypto::Extension& ext) override;
  // As Put, but verifies against signer and files the revocation under the node ID of
  // revoked_ca: a revocation that this node's CA made for another node's CA.
  Error PutFor(const Context& ctx, const crypto::Certificate& signer,
               const crypto::Certificate& revoked_ca, const crypto::Extension& ext);
  // The revocations of the (at most 1000) smallest CA node IDs, in ascending order.
  Result<std::vector<extensions::Revocation>> List(const Context& ctx) override;

  // One page of a listing: the revocations of at most 1000 CA node IDs not less than a first
  // key, in ascending order; when More is set, Next is the first key of the following page,
  // greater than every key of this one. Keys that the store hands back out of order (a damaged
  // file) fail the page, so that paging never returns to a key already listed.
  struct Page {
    std::vector<extensions::Revocation> Revocations;
    // The key each revocation is stored under (the node ID of its CA), in the same order.
    std::vector<std::string> Keys;
    bool More = false;
    std::string Next;
  };
  Result<Page> ListPage(const Context& ctx, std::string_view first);

  Error Close() override;

 private:
  Error Store(const nodeid::NodeID& id, const extensions::Revocation& rev,
              const crypto::Extension& ext, const Context& ctx);
};

// Opens the database that url names ("revocation database error" on failure).
Result<std::unique_ptr<RevocationDB>> NewRevocationDB(std::string_view url);

// Opens the database that url names for listing and lookups only: an embedded store file must
// exist and is opened read-only (shared lock, nothing written, never created); a Redis URL opens
// as with NewRevocationDB.
Result<std::unique_ptr<RevocationDB>> NewRevocationDBReadOnly(std::string_view url);

}  // namespace moxel::identity
