// identity revocations
#include <openssl/evp.h>

#include <ctime>
#include <iostream>
#include <string>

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

// Prints every stored revocation, reading the database one page of 1000 at a time.
Error cmdRevocations(flags::Command& cmd, const flags::Args& args) {
  Context ctx = process::Ctx(cmd);
  if (!args.empty()) {
    revCfg.RevocationDBURL = "kvfile://" + ServicePath(configDir, args[0], "revocations.db");
  }
  auto db = identity::NewRevocationDB(revCfg.RevocationDBURL);
  if (!db.has_value()) return db.error();
  std::string first;
  Error err;
  while (true) {
    auto page = (*db)->ListPage(ctx, first);
    if (!page.has_value()) {
      err = page.error();
      break;
    }
    for (const auto& rev : page->Revocations) {
      std::cout << "certificate public key hash: " << Base64(rev.KeyHash) << "\n"
                << "\ttimestamp: " << LocalTime(rev.Timestamp) << "\n"
                << "\tsignature: " << Base64(rev.Signature) << "\n";
    }
    if (!page->More) break;
    first = std::move(page->Next);
  }
  std::cout.flush();
  return Combine({err, (*db)->Close()});
}

}  // namespace moxel::cli
