/*
 * Builds revocation extensions and appends extensions to a certificate's extra list. A revocation
 * is filled in, signed with the CA key and encoded, in that order, because the signature covers
 * the time and key hash and the encoding includes the signature. NewRevocationExt wraps these
 * steps in a timed task.
 */
#include "extensions/extension.h"

#include <chrono>
#include <set>

#include "certs/public_key_hash.h"
#include "extensions/errors.h"
#include "extensions/revocation.h"
#include "metrics/registry.h"

namespace moxel::extensions {

namespace {

Result<crypto::Extension> MakeRevocationExt(const crypto::PrivateKey& ca_key,
                                            const crypto::Certificate& cert) {
  Revocation rev;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  rev.Timestamp = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  auto hash = certs::DoubleSHA256PublicKey(cert.Key());
  if (!hash) return Fail(hash.error());
  rev.KeyHash.assign(hash->begin(), hash->end());
  if (auto err = rev.Sign(ca_key)) return Fail(err);
  auto enc = rev.Marshal();
  if (!enc) return Fail(enc.error());
  return crypto::Extension{std::string(RevocationExtID), false, std::move(*enc)};
}

}  // namespace

moxel::Error AddExtraExtension(std::vector<crypto::Extension>& extra,
                               std::span<const crypto::Extension> exts) {
  // With nothing to add, extra is not searched for repeats of its own.
  if (exts.empty()) return {};
  std::set<std::string_view> seen;
  for (const crypto::Extension& e : extra) {
    if (!seen.insert(e.id).second) return ErrUniqueExtensions;
  }
  // Runs to its end before the first append, so a repeat found late cannot leave extra half
  // extended.
  for (const crypto::Extension& e : exts) {
    if (!seen.insert(e.id).second) return ErrUniqueExtensions;
  }
  for (const crypto::Extension& e : exts) {
    extra.push_back(crypto::Extension{e.id, false, e.value});
  }
  return {};
}

Result<crypto::Extension> NewRevocationExt(const crypto::PrivateKey& ca_key,
                                           const crypto::Certificate& cert) {
  // Looked up on the first call and shared by later ones.
  static metrics::TaskMetric& timed =
      metrics::Default().Scope("extensions").Func("NewRevocationExt");
  auto task = timed.Start();
  auto ext = MakeRevocationExt(ca_key, cert);
  task.Done(ext ? moxel::Error() : ext.error());
  return ext;
}

}  // namespace moxel::extensions
