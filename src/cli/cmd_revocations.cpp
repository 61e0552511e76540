// identity revocations
#include <openssl/evp.h>
#include <signal.h>

#include <ctime>
#include <string>

#include "base/writer.h"
#include "cli/handlers.h"
#include "cli/records.h"
#include "cli/service_paths.h"
#include "identity/revocation_db.h"
#include "process/exec.h"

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
  std::string first;
  Error err;
  while (!(err = ctx.Err())) {
    auto page = (*db)->ListPage(ctx, first);
    if (!page.has_value()) {
      err = page.error();
      break;
    }
    for (const auto& rev : page->Revocations) {
      std::string block = "certificate public key hash: " + Base64(rev.KeyHash) + "\n" +
                          "\ttimestamp: " + LocalTime(rev.Timestamp) + "\n" +
                          "\tsignature: " + Base64(rev.Signature) + "\n";
      if ((err = out.Write(block))) break;
    }
    if (err || !page->More) break;
    first = std::move(page->Next);
  }
  return Combine({err, (*db)->Close()});
}

}  // namespace moxel::cli
