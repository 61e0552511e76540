/*
 * Keeps revocations in a key-value store under CA node IDs and reads them back. Both constructors
 * go through Open, which picks the store by the URL's driver and hands it to the RevocationDB that
 * will own it. Put and PutFor decode the extension, verify its signature and derive the key before
 * Store touches the database, and Store compares timestamps inside the store's update. Get and
 * ListPage decode the saved bytes again, so an entry that does not decode is reported as an error,
 * not as a missing revocation.
 */
#include "identity/revocation_db.h"

#include "base/redact.h"
#include "extensions/errors.h"
#include "identity/db_url.h"
#include "identity/node_id.h"
#include "storage/engine/errors.h"
#include "storage/kvfile/client.h"
#include "storage/redis/client.h"

namespace moxel::identity {
namespace {

using extensions::ErrRevocation;
using extensions::ErrRevocationDB;
using extensions::Revocation;

// The length is passed along with the pointer because a node ID is raw binary: a zero byte inside
// it must not cut the key short.
storage::Key KeyOf(const nodeid::NodeID& id) {
  const auto& bytes = id.Array();
  return storage::Key(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The span borrows the string's memory, so it must not outlive the string. Callers here use it
// within the same expression, which also keeps a temporary string alive long enough.
std::span<const uint8_t> BytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Guards the chain[1] accesses in Get and Put, so it has to run before them.
Error CheckChain(std::span<const crypto::Certificate> chain) {
  if (chain.size() >= 2) return Error();
  return ErrRevocationDB.New("certificate chain of %d certificate(s): a leaf and its CA are needed",
                             chain.size());
}

Result<Revocation> Decode(std::span<const uint8_t> bytes) {
  Revocation rev;
  if (Error err = rev.Unmarshal(bytes)) return Fail(err);
  return rev;
}

// read_only matters only to the kvfile branch, where it selects how the file is opened.
Result<std::unique_ptr<RevocationDB>> Open(std::string_view url, bool read_only) {
  auto conn = SplitConnstr(url);
  if (!conn.has_value()) return Fail(ErrRevocationDB.Wrap(conn.error()));
  std::unique_ptr<storage::UpdatableStore> store;
  if (conn->driver == "kvfile") {
    auto db = read_only ? storage::kvfile::NewReadOnly(conn->source, "revocations")
                        : storage::kvfile::New(conn->source, "revocations");
    if (!db.has_value()) {
      // The file's lock stayed taken: another command (a listing, a revoke-peer, another
      // authorize) has it open.
      if (Is(db.error(), storage::engine::ErrTimeout)) {
        return Fail(
            ErrRevocationDB.New("%s is in use by another command: %v", conn->source, db.error()));
      }
      return Fail(ErrRevocationDB.Wrap(db.error()));
    }
    store = std::move(*db);
  } else if (conn->driver == "redis") {
    // The Redis client takes the whole URL, unlike the kvfile branch, which passes only the source
    // part.
    auto db = storage::redis::NewClientFrom(url);
    if (!db.has_value()) return Fail(ErrRevocationDB.Wrap(db.error()));
    store = std::move(*db);
  } else {
    // A malformed URL can leave its query, password included, in what precedes "://".
    return Fail(ErrRevocationDB.New("database scheme not supported: %s", RedactUrl(conn->driver)));
  }
  return std::make_unique<RevocationDB>(std::move(store));
}

}  // namespace

Result<std::unique_ptr<RevocationDB>> NewRevocationDB(std::string_view url) {
  return Open(url, false);
}

Result<std::unique_ptr<RevocationDB>> NewRevocationDBReadOnly(std::string_view url) {
  return Open(url, true);
}

Result<std::optional<Revocation>> RevocationDB::Get(const Context& ctx,
                                                    std::span<const crypto::Certificate> chain) {
  if (Error err = CheckChain(chain)) return Fail(err);
  auto id = NodeIDFromCert(chain[1]);
  if (!id.has_value()) return Fail(ErrRevocation.Wrap(id.error()));
  auto value = DB->Get(ctx, KeyOf(*id));
  if (!value.has_value()) {
    // No entry is an ordinary answer: the result succeeds and holds an empty optional, so callers
    // test both layers.
    if (storage::ErrKeyNotFound.Has(value.error())) return std::optional<Revocation>();
    return Fail(ErrRevocationDB.Wrap(value.error()));
  }
  auto rev = Decode(BytesOf(value->bytes()));
  if (!rev.has_value()) return Fail(ErrRevocationDB.Wrap(rev.error()));
  return std::optional<Revocation>(std::move(*rev));
}

Error RevocationDB::Put(const Context& ctx, std::span<const crypto::Certificate> chain,
                        const crypto::Extension& ext) {
  if (Error err = CheckChain(chain)) return err;
  // The chain's CA is both signer and subject here, so it can only revoke under its own node ID.
  return PutFor(ctx, chain[1], chain[1], ext);
}

Error RevocationDB::PutFor(const Context& ctx, const crypto::Certificate& signer,
                           const crypto::Certificate& revoked_ca, const crypto::Extension& ext) {
  auto rev = Decode(ext.value);
  if (!rev.has_value()) return rev.error();
  // Verification comes before the key is derived and anything is stored, so a revocation that
  // signer did not sign never reaches the database.
  if (Error err = rev->Verify(signer)) return err;
  auto id = NodeIDFromCert(revoked_ca);
  if (!id.has_value()) return ErrRevocation.Wrap(id.error());
  return Store(*id, *rev, ext, ctx);
}

Error RevocationDB::Store(const nodeid::NodeID& id, const Revocation& rev,
                          const crypto::Extension& ext, const Context& ctx) {
  // The comparison runs inside the store's atomic update; its own verdicts are returned as they
  // are, not in the store's error class.
  Error verdict;
  storage::Value value(
      std::string_view(reinterpret_cast<const char*>(ext.value.data()), ext.value.size()));
  Error err = DB->Update(
      ctx, KeyOf(id),
      [&](const std::optional<storage::Value>& current) -> Result<std::optional<storage::Value>> {
        // Cleared at the start of each call, so that if the store runs this function again, a
        // verdict from an earlier run does not linger.
        verdict = Error();
        if (current.has_value()) {
          auto stored = Decode(BytesOf(current->bytes()));
          // Without a readable timestamp there is nothing to compare, so the update ends with an
          // error instead of replacing the entry.
          if (!stored.has_value()) {
            verdict = ErrRevocationDB.Wrap(stored.error());
            return Fail(verdict);
          }
          // Equal timestamps are refused too: with 100 stored, 99 and 100 fail and 101 replaces
          // it.
          if (stored->Timestamp >= rev.Timestamp) {
            verdict = extensions::ErrRevocationTimestamp;
            return Fail(verdict);
          }
        }
        return std::optional<storage::Value>(value);
      });
  if (verdict) return verdict;
  return ErrRevocationDB.Wrap(err);
}

Result<RevocationDB::Page> RevocationDB::ListPage(const Context& ctx, std::string_view first) {
  auto keys = DB->List(ctx, storage::Key(first), storage::LookupLimit);
  if (!keys.has_value()) return Fail(ErrRevocationDB.Wrap(keys.error()));
  auto values = DB->GetAll(ctx, *keys);
  if (!values.has_value()) return Fail(ErrRevocationDB.Wrap(values.error()));
  for (size_t i = 0; i < keys->size(); i++) {
    const storage::Key& key = (*keys)[i];
    // The first key may equal `first`, but each later key must be strictly greater than the one
    // before, so a duplicate fails as well: keys 5, 7, 7 stop at the third.
    const bool in_order = i == 0 ? !key.Less(storage::Key(first)) : (*keys)[i - 1].Less(key);
    if (!in_order) {
      return Fail(ErrRevocationDB.New(
          "database corrupt: the listing gave key %x after %x", BytesOf(key.String()),
          BytesOf(i == 0 ? std::string(first) : (*keys)[i - 1].String())));
    }
  }
  Page page;
  page.Revocations.reserve(keys->size());
  page.Keys.reserve(keys->size());
  for (const auto& key : *keys) page.Keys.push_back(key.String());
  for (const auto& value : *values) {
    // A key removed between the listing and the read decodes as empty input and fails.
    auto rev = Decode(value.has_value() ? BytesOf(value->bytes()) : std::span<const uint8_t>());
    // One entry that does not decode fails the whole page, which keeps Revocations and Keys the
    // same length and matched by index.
    if (!rev.has_value()) return Fail(ErrRevocationDB.Wrap(rev.error()));
    page.Revocations.push_back(std::move(*rev));
  }
  // A full page sets More without looking further, so when exactly LookupLimit entries remain, the
  // following page is empty.
  if (keys->size() == static_cast<size_t>(storage::LookupLimit)) {
    page.More = true;
    // The smallest key after the last one listed.
    page.Next = keys->back().String() + std::string(1, '\0');
  }
  return page;
}

// Returns the first page alone and drops More and Next, so a caller that needs every entry has to
// loop over ListPage.
Result<std::vector<Revocation>> RevocationDB::List(const Context& ctx) {
  auto page = ListPage(ctx, {});
  if (!page.has_value()) return Fail(page.error());
  return std::move(page->Revocations);
}

Error RevocationDB::Close() { return DB->Close(); }

}  // namespace moxel::identity
