// identity revocations
#include <openssl/evp.h>
#include <signal.h>

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/writer.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/service_paths.h"
#include "identity/revocation_db.h"
#include "nodeid/node_id.h"
#include "process/exec.h"
#include "process/output.h"

namespace moxel::cli {
namespace {

std::string Base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// "2019-07-25 20:22:26 +0000 UTC" in the local zone.
std::string LocalTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

// The node ID of the CA whose key the revocation names, when its key hash is that of the CA it
// is stored under: a node ID is the key's hash with the last byte replaced by the identity
// version, which only the stored key still carries. Null for any other entry (a leaf's key).
nlohmann::ordered_json RevokedNodeID(const extensions::Revocation& rev, std::string_view key) {
  constexpr size_t n = nodeid::NodeID::kSize;
  if (rev.KeyHash.size() != n || key.size() != n) return nullptr;
  auto stored = nodeid::NodeIDFromBytes(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size()));
  if (!stored || !std::equal(rev.KeyHash.begin(), rev.KeyHash.end() - 1, stored->Array().begin())) {
    return nullptr;
  }
  return stored->String();
}

// One revocation for scripts: {"node_id": text or null, "key_hash": hex, "timestamp": RFC 3339,
// "signature": hex}.
std::string EntryJSON(const extensions::Revocation& rev, std::string_view key) {
  nlohmann::ordered_json j;
  j["node_id"] = RevokedNodeID(rev, key);
  j["key_hash"] = process::Hex(rev.KeyHash);
  j["timestamp"] = process::RFC3339(rev.Timestamp);
  j["signature"] = process::Hex(rev.Signature);
  // Indented as a member of the list around it.
  std::string text = j.dump(2);
  std::string out = "  ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace

// Prints every stored revocation, reading the database one page of 1000 at a time. The database
// is only read: opened read-only, never created, left byte for byte as it was. Output that cannot
// be written (a full disk, a reader that went away) and a signal end the listing with an error.
Error cmdRevocations(flags::Command& cmd, const flags::Args& args) {
  Context ctx = process::Ctx(cmd);
  if (!args.empty()) {
    revCfg.RevocationDBURL = "kvfile://" + ServicePath(configDir, args[0], "revocations.db");
  }
  // A reader that goes away (revocations | head) makes writes fail, reported like any other
  // output error, instead of ending the process before the store is closed.
  ::signal(SIGPIPE, SIG_IGN);
  auto db = identity::NewRevocationDBReadOnly(revCfg.RevocationDBURL);
  if (!db.has_value()) return db.error();
  FdWriter out(1, ctx);
  const bool json = process::Json();
  // The JSON list is written as the pages come, so that a long listing is never held whole.
  size_t listed = 0;
  std::string first;
  Error err;
  if (json) err = out.Write("[");
  while (!err && !(err = ctx.Err())) {
    auto page = (*db)->ListPage(ctx, first);
    if (!page.has_value()) {
      err = page.error();
      break;
    }
    for (size_t i = 0; i < page->Revocations.size(); i++) {
      const auto& rev = page->Revocations[i];
      std::string block;
      if (json) {
        block = (listed++ == 0 ? "\n" : ",\n") + EntryJSON(rev, page->Keys[i]);
      } else {
        block = "certificate public key hash: " + Base64(rev.KeyHash) + "\n" +
                "\ttimestamp: " + LocalTime(rev.Timestamp) + "\n" +
                "\tsignature: " + Base64(rev.Signature) + "\n";
      }
      if ((err = out.Write(block))) break;
    }
    if (err || !page->More) break;
    first = std::move(page->Next);
  }
  if (json && !err) err = out.Write(listed == 0 ? "]\n" : "\n]\n");
  return Combine({err, (*db)->Close()});
}

}  // namespace moxel::cli
